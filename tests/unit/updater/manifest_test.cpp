/*
 * Checks the release manifest from its signed text to its use. The tests pin the exact payload
 * that gets signed, change signed fields one at a time, feed malformed signatures and field
 * values, compare versions, parse JSON and finally look up a release in a folder. Sign and Verify
 * both go through the field rules of Validate, so the tests on signatures start from a sample
 * manifest whose fields are valid. Keys are generated per test; only the built-in key's own test
 * and the last lookup use the built-in one. Messages are compared as text, so rewording an error
 * in the updater means changing it here too.
 */
#include "updater/updater.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "unit/updater/fixture.h"

namespace orvex::updater {
namespace {

TEST(SignedPayload, NotesAreQuotedSoTheLineStructureHolds) {
  Manifest m = testing::SampleManifest();
  // The payload has one field per line, so a raw line break in the notes could pass for a further
  // field. The expected text shows the line break, tab, quote, backslash and no-break space
  // (U+00A0) escaped, while the space and the printable ä stay as they are.
  m.Notes = "a\nb\tc\"d\\e ä\u00a0f";
  EXPECT_EQ(m.SignedPayload(),
            "orvex-update-v1\n"
            "version=2026.12.15.1\n"
            "file=orvex-setup.exe\n"
            "sha256=" + m.SHA256 + "\n"
            "size=1234\n"
            "published=2026-12-15T10:00:00Z\n"
            "notes=\"a\\nb\\tc\\\"d\\\\e ä\\u00a0f\"\n");
}

TEST(Verify, EverySignedFieldIsCoveredAndJSONLayoutIsNot) {
  const testing::TestKey key;
  Manifest signed_m = testing::SampleManifest();
  ASSERT_TRUE(signed_m.Sign(key.priv));
  // The control for the cases below: unless the untouched manifest verifies, their failures would
  // prove nothing about the changed field.
  ASSERT_TRUE(signed_m.Verify(key.pub));

  // Each new value still passes the field rules, for example size 1234 becomes 1235. Verify
  // reports a broken field rule with that rule's own message, so an invalid value here would never
  // reach the signature check this test is about.
  const std::vector<std::pair<const char*, std::function<void(Manifest&)>>> changes = {
      {"version", [](Manifest& m) { m.Version = "2026.12.15.2"; }},
      {"file", [](Manifest& m) { m.File = "other.exe"; }},
      {"sha256", [](Manifest& m) { m.SHA256[0] = m.SHA256[0] == 'a' ? 'b' : 'a'; }},
      {"size", [](Manifest& m) { m.Size += 1; }},
      {"published", [](Manifest& m) { m.Published = "2026-12-16T10:00:00Z"; }},
      {"notes", [](Manifest& m) { m.Notes += " "; }},
  };
  for (const auto& [field, change] : changes) {
    // A fresh copy for each case keeps the changes from adding up; otherwise the first one would
    // already explain all later failures.
    Manifest m = signed_m;
    change(m);
    auto v = m.Verify(key.pub);
    ASSERT_FALSE(v) << field;
    EXPECT_EQ(v.error().Message(), "Signatur ist ungültig") << field;
  }

  // Another key does not verify; key order and unknown keys of the JSON do not matter.
  const testing::TestKey other;
  EXPECT_FALSE(signed_m.Verify(other.pub));
  nlohmann::json reordered = nlohmann::json::parse(ManifestToJSON(signed_m).dump());
  reordered["extra"] = {1, 2};
  // Puts the signature in front by hand: substr(1) drops the opening brace of the dumped object,
  // and the rest follows the comma. The signature key therefore appears twice with the same value,
  // so it does not matter which one the parser keeps.
  auto parsed = ParseManifest("{\"signature\":" + reordered["signature"].dump() + "," + reordered.dump().substr(1));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, signed_m);
  EXPECT_TRUE(parsed->Verify(key.pub));
}

TEST(Verify, MalformedSignatures) {
  const testing::TestKey key;
  Manifest m = testing::SampleManifest();
  // Decoded lengths one below and one above the 64 bytes of a signature, then text that is not
  // base64, then an unsigned manifest. All four count as a format error.
  for (const std::string& sig : {Base64Encode(std::string(63, 'x')), Base64Encode(std::string(65, 'x')),
                                 std::string("kein base64!"), std::string()}) {
    m.Signature = sig;
    auto v = m.Verify(key.pub);
    ASSERT_FALSE(v) << sig;
    EXPECT_EQ(v.error().Message(), "Signatur fehlt oder ist ungültig formatiert") << sig;
  }
  // With the right length the format check passes and the signature itself is compared, hence the
  // other message.
  m.Signature = Base64Encode(std::string(64, 'x'));
  EXPECT_EQ(m.Verify(key.pub).error().Message(), "Signatur ist ungültig");
}

TEST(Validate, ChecksInOrderWithTheirMessages) {
  struct Case {
    std::function<void(Manifest&)> change;
    std::string error;  // "" = valid
  };
  // The cases sit on both sides of each limit: two to four version parts of at most five digits
  // (99999 passes, 100000 does not), at most 100 characters before ".exe", 64 lowercase hex
  // digits, and a size from 1 to 314572800. The last case breaks version and file name together
  // and expects the version's message, which fixes the order of the checks.
  const Case cases[] = {
      {[](Manifest& m) { m.Version = "1"; }, "ungültige Version \"1\""},
      {[](Manifest& m) { m.Version = "1.2.3.4.5"; }, "ungültige Version \"1.2.3.4.5\""},
      {[](Manifest& m) { m.Version = "100000.0"; }, "ungültige Version \"100000.0\""},
      {[](Manifest& m) { m.Version = "99999.0"; }, ""},
      {[](Manifest& m) { m.Version = "1.2\n"; }, "ungültige Version \"1.2\\n\""},
      {[](Manifest& m) { m.Version = "12345.1.2.3"; }, ""},
      {[](Manifest& m) { m.Version = "1.123456"; }, "ungültige Version \"1.123456\""},
      {[](Manifest& m) { m.Version = ""; }, "ungültige Version \"\""},
      {[](Manifest& m) { m.Version = ".1.2"; }, "ungültige Version \".1.2\""},
      {[](Manifest& m) { m.Version = "1.2."; }, "ungültige Version \"1.2.\""},
      // Only ASCII digits: full-width one, Arabic-Indic two.
      {[](Manifest& m) { m.Version = "\uff11.2"; }, "ungültige Version \"\uff11.2\""},
      {[](Manifest& m) { m.Version = "1.\u0662"; }, "ungültige Version \"1.\u0662\""},
      {[](Manifest& m) { m.File = "setup.exe"; }, ""},
      {[](Manifest& m) { m.File = "a_b-1.2.exe"; }, ""},
      {[](Manifest& m) { m.File = "Setup.EXE"; }, "ungültiger Dateiname \"Setup.EXE\""},
      {[](Manifest& m) { m.File = ".setup.exe"; }, "ungültiger Dateiname \".setup.exe\""},
      {[](Manifest& m) { m.File = "../x.exe"; }, "ungültiger Dateiname \"../x.exe\""},
      {[](Manifest& m) { m.File = "x.msi"; }, "ungültiger Dateiname \"x.msi\""},
      {[](Manifest& m) { m.File = "a.exe"; }, ""},
      {[](Manifest& m) { m.File = "a.exe.exe"; }, ""},
      {[](Manifest& m) { m.File = ".exe"; }, "ungültiger Dateiname \".exe\""},
      {[](Manifest& m) { m.File = ""; }, "ungültiger Dateiname \"\""},
      {[](Manifest& m) { m.File = "a.exe\n"; }, "ungültiger Dateiname \"a.exe\\n\""},
      {[](Manifest& m) { m.File = "a b.exe"; }, "ungültiger Dateiname \"a b.exe\""},
      {[](Manifest& m) { m.File = "\u00e4.exe"; }, "ungültiger Dateiname \"\u00e4.exe\""},
      {[](Manifest& m) { m.File = "a\\b.exe"; }, "ungültiger Dateiname \"a\\\\b.exe\""},
      {[](Manifest& m) { m.File = std::string(100, 'a') + ".exe"; }, ""},
      {[](Manifest& m) { m.File = std::string(101, 'a') + ".exe"; }, "ungültiger Dateiname \"" + std::string(101, 'a') + ".exe\""},
      {[](Manifest& m) { m.SHA256[5] = 'A'; }, "ungültige SHA-256-Prüfsumme"},
      {[](Manifest& m) { m.SHA256.pop_back(); }, "ungültige SHA-256-Prüfsumme"},
      {[](Manifest& m) { m.SHA256 += "0"; }, "ungültige SHA-256-Prüfsumme"},
      {[](Manifest& m) { m.SHA256[63] = 'g'; }, "ungültige SHA-256-Prüfsumme"},
      {[](Manifest& m) { m.SHA256.clear(); }, "ungültige SHA-256-Prüfsumme"},
      {[](Manifest& m) { m.Size = 0; }, "ungültige Größe 0"},
      {[](Manifest& m) { m.Size = -1; }, "ungültige Größe -1"},
      {[](Manifest& m) { m.Size = kMaxSetupSize + 1; }, "ungültige Größe 314572801"},
      {[](Manifest& m) { m.Size = kMaxSetupSize; }, ""},
      {[](Manifest& m) { m.Version = "x"; m.File = "y"; }, "ungültige Version \"x\""},
  };
  const testing::TestKey key;
  for (const Case& c : cases) {
    Manifest m = testing::SampleManifest();
    c.change(m);
    auto v = m.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
      // A valid manifest has no error to compare, and signing it would succeed, so the refusals
      // below do not apply.
      continue;
    }
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().Message(), c.error);
    // Sign refuses the same manifest and leaves it unsigned; Verify reports the same text.
    EXPECT_FALSE(m.Sign(key.priv));
    EXPECT_TRUE(m.Signature.empty());
    // The manifest has no signature at this point, yet the field's error is expected: Verify must
    // check the fields before it looks at the signature.
    EXPECT_EQ(m.Verify(key.pub).error().Message(), c.error);
  }
}

TEST(Versions, ParseAndCompare) {
  EXPECT_EQ(parseVersion("01.2"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(parseVersion("1..2"));
  EXPECT_FALSE(parseVersion("1.2."));
  EXPECT_FALSE(parseVersion("１.2"));  // full-width digit
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.2 is below 1.10, and missing parts count as zero. A version
  // that cannot be parsed ranks below even 0.0, and two such versions are equal; "1" is one of
  // them, as a single part is too few.
  const Case cases[] = {
      {"1.2", "1.10", -1},
      {"1.2", "1.2.0.0", 0},
      {"01.2", "1.2", 0},
      {"2026.12.14.3", "2026.12.14.10", -1},
      {"2026.12.15", "2026.12.14.99", 1},
      {"bad", "0.0", -1},
      {"0.0", "bad", 1},
      {"bad", "1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(PublicKey, IsTheThirtyTwoBytesOfTheBuiltInText) {
  // Encoding the result again shows that PublicKey returns raw bytes, not the text: 44 base64
  // characters with one padding sign are 32 bytes. Replacing the built-in key means changing this
  // line too.
  EXPECT_EQ(Base64Encode(PublicKey()), "+g5nAi2Mxq8yxp/3kZlV2A9OSV7dbHpg9P1o3LHbPMo=");
}

TEST(ParseManifest, FirstValueOfAtMost64KiB) {
  const Manifest m = testing::SampleManifest();
  const std::string json = ManifestToJSON(m).dump();
  auto first = ParseManifest(json + " trailing garbage {");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, m);
  Manifest big = m;
  // The notes alone fill the limit, so the other fields push the JSON text over it.
  big.Notes = std::string(kMaxJSONBytes, 'n');
  EXPECT_FALSE(ParseManifest(ManifestToJSON(big).dump()));
  EXPECT_FALSE(ParseManifest("{\"size\":\"12\"}"));
  EXPECT_FALSE(ParseManifest("[1]"));
}

// The parser's English complaint ("[json.exception.parse_error.101] …") never becomes the
// text of the error that pages show; the cause does, in German.
TEST(ParseManifest, SaysWhyInGerman) {
  // Positions count from 1 and may point just past the end: the second text has 12 bytes and
  // breaks off, so the error is at byte 13. The number in the third is well-formed but too large
  // for a double, which gives a message without a position.
  const struct {
    std::string text;
    std::string_view german;
  } cases[] = {
      {"", "JSON: kein gültiges JSON (Fehler bei Byte 1)"},
      {"{\"version\": ", "JSON: kein gültiges JSON (Fehler bei Byte 13)"},
      {"{\"a\": 1e999999}", "JSON: ein Wert liegt außerhalb des erlaubten Bereichs"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto parsed = ParseManifest(tc.text);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().Message(), ::testing::StartsWith(std::string(tc.german)));
    EXPECT_THAT(parsed.error().Message(), ::testing::Not(::testing::HasSubstr("exception")));
  }
}

TEST(LatestRelease, NeedsAVerifiedManifestAndItsSetup) {
  testing::Folder dir;
  const testing::TestKey key;
  const std::string setup = "setup bytes";
  Manifest m = testing::ManifestFor(setup, "2026.12.15.1");
  ASSERT_TRUE(m.Sign(key.priv));
  std::filesystem::create_directories(dir.path / "windows");
  testing::WriteFile(dir.path / "windows" / "latest.json", ManifestToJSON(m).dump(2));

  // The setup is written only after this call, so its absence is the one difference between this
  // failure and the success below.
  auto missing = LatestRelease(dir.path.string(), key.pub);
  ASSERT_FALSE(missing);  // the manifest verifies, but its setup is not there yet

  testing::WriteFile(dir.path / "windows" / m.File, setup);
  auto found = LatestRelease(dir.path.string(), key.pub);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, m);
  // Same folder, but without a key argument the built-in key applies, and it did not sign this
  // manifest.
  EXPECT_EQ(LatestRelease(dir.path.string()).error().Message(), "Signatur ist ungültig");  // built-in key
  EXPECT_FALSE(LatestRelease((dir.path / "none").string(), key.pub));
}

}  // namespace
}  // namespace orvex::updater
