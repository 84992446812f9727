// The vehicle list's rows and the pinboard's boxes and pins are written by hand instead of through one
// template dictionary per row. These tests hold the hand-written markup to the templates: the
// whole page expanded both ways must be the same bytes, for texts of every kind of trouble a
// stored name or note can bring (markup, quotes, entities, control and white-space characters,
// every single byte value, invalid UTF-8, right-to-left and zero-width marks, emoji, injection
// attempts of other languages). Any escaping the template does and the writer forgets shows up
// as a difference.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cstring>  // ctemplate's headers use strlen without including it
#include <ctemplate/template_dictionary.h>

#include "assets/assets.h"
#include "domain/domain.h"
#include "handlers/render.h"
#include "handlers/stock_internal.h"

namespace orvex::handlers {
namespace {

// One or more texts of each class of the usual lists of troublesome strings.
std::vector<std::string> naughtyTexts() {
  std::vector<std::string> texts = {
      "",                                            // empty
      "undefined", "null", "NaN", "\\", "\\\\",      // reserved words, escapes
      "0", "-1", "1E+02", "0x0", "1/0", "0,5",       // numbers
      ",./;'[]\\-=", "<>?:\"{}|_+", "!@#$%^&*()`~",  // special characters
      "&amp; &lt;b&gt; &#39; &#x27; &quot; &nbsp;",  // entities, already escaped
      "a\tb\nc\vd\fe\rf", " \u00a0\u2028\u2029\u3000\ufeff",  // white space of every kind
      "Ω≈ç√∫˜µ≤≥÷ åß∂ƒ©˙∆˚¬… œ∑´®†¥¨ˆøπ“‘",          // symbols
      "Motorräder Größe Ärger übel ß ÄÖÜ",             // German letters
      "⁰⁴⁵ ₀₁₂ ⅛⅜⅝⅞ ١٢٣",                            // sub- and superscripts, numerals
      "田中さんにあげて下さい 社會科學院語學研究所 찦차를 타고",  // two- and three-byte scripts
      "ヽ༼ຈل͜ຈ༽ﾉ (｡◕ ∀ ◕｡) ¯\\_(ツ)_/¯",             // emoticons
      "😍 👩🏽 🇩🇪 ❤️ 👨‍👩‍👧‍👦 🏍️",                           // emoji, flags, joiners
      "بني مطالعة سوف ‮override‬ ‪lre‬ ‏rlm‎",    // right-to-left text and marks
      "zero\u200bwidth\u200c\u200d\u2060join",         // zero-width characters
      "Ṱ̺̺̕o͞ ̷i̲̬͇̪͙n̝̗͕v̟̜̘̦͟o̶̙̰̠kè͚̮̺̪̹̱̤ ̖t̝͕̳̣̻̪͞h̼͓̲̦̳̘̲e͇̣̰̦̬͎",  // combining marks
      "˙ɐnbᴉlɐ ɐuƃɐɯ ǝɹolop ʇǝ ǝɹoqɐl ʇn",            // upside down
      "𝐓𝐡𝐞 𝕢𝕦𝕚𝕔𝕜 𝓫𝓻𝓸𝔀𝓷",                            // mathematical alphanumerics
      "<script>alert('x')</script>", "\"><img src=x onerror=alert(1)>",
      "' onmouseover='alert(1)", "javascript:alert(1)", "<!-- -->", "]]><![CDATA[",
      "{{VALUE}} {{#SECTION}}{{/SECTION}} {{%AUTOESCAPE}}",  // template syntax
      "'; DROP TABLE vehicles; --", "1' OR '1'='1",         // SQL
      "${7*7} #{7*7} <%= 7*7 %> {{7*7}}",                    // server-side templates
      "$(touch /tmp/x) `id` | rm -rf / ; &&",                 // shell
      "../../../../etc/passwd%00 C:\\CON\\NUL",              // paths, device names
      "\x1b[31mred\x1b[0m \x07 \x7f",                         // terminal escapes, DEL
      std::string("nul\0byte", 8),                           // an embedded NUL
      "\xff\xfe invalid \xc3\x28 \xe2\x82 \xf0\x9f\x98",     // invalid UTF-8
  };
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  texts.push_back(every_byte);
  return texts;
}

// Vehicles carrying the texts in every field, through the statuses, sold and alarm.
std::vector<domain::Vehicle> naughtyVehicles() {
  const std::vector<std::string> texts = naughtyTexts();
  const std::string_view statuses[] = {domain::kNichtVorhanden, domain::kBestellt,
                                       domain::kLagernd, domain::kVorfuehrer};
  std::vector<domain::Vehicle> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    domain::Vehicle v;
    v.ID = static_cast<std::int64_t>(i + 1) * 9973;
    v.Manufacturer = texts[i];
    v.Model = texts[(i + 1) % texts.size()];
    v.Color = texts[(i + 2) % texts.size()];
    v.Notes = texts[i];
    // Every fourth vehicle has an unknown status text, which is shown as it is.
    v.LifecycleStatus = i % 4 == 3 ? texts[i] : std::string(statuses[i % 4]);
    v.Sold = i % 3 != 0;
    // FINs of every kind of text (short, long, multi-byte at the cut of the last seven), days
    // in stock absent, zero, one and many.
    v.VIN = i % 5 == 4 ? std::string() : texts[(i + 3) % texts.size()];
    if (i % 4 != 1) v.StandDays = static_cast<int>(i % 4 == 2 ? 1 : i * 37 % 500);
    out.push_back(std::move(v));
  }
  return out;
}

class ListMarkup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewRenderer(assets::Templates());
    ASSERT_TRUE(r) << r.error().Message();
    renderer_ = std::make_unique<Renderer>(std::move(*r));
    user_.Username = "kim";
    user_.Role = "admin";
    ctx_.User = &user_;
    // The token is ours in practice; a hostile one still has to come out escaped the same way.
    ctx_.CSRFToken = "tok\"<&>'";
    vehicles_ = naughtyVehicles();
  }

  // Expands `page` both ways and compares the whole documents.
  void expectSameBytes(std::string_view page, const Fill& by_template, const Fill& by_writer,
                       const MarkupWriter& markup) {
    auto want = renderer_->Expand(page, ctx_, by_template);
    auto got = renderer_->Expand(page, ctx_, by_writer, markup);
    ASSERT_TRUE(want && got);
    if (*want == *got) return;
    std::size_t at = 0;
    while (at < want->size() && at < got->size() && (*want)[at] == (*got)[at]) ++at;
    const std::size_t from = at < 200 ? 0 : at - 200;
    FAIL() << "first difference at byte " << at << "\ntemplate: " << want->substr(from, 400)
           << "\nwriter:   " << got->substr(from, 400);
  }

  std::unique_ptr<Renderer> renderer_;
  domain::User user_;
  PageCtx ctx_;
  std::vector<domain::Vehicle> vehicles_;
};

TEST_F(ListMarkup, VehicleRowsAreTheTemplatesBytes) {
  using stock::RowActions;
  for (RowActions actions : {RowActions::None, RowActions::Inline, RowActions::Later}) {
    const bool writer = actions != RowActions::None;
    SCOPED_TRACE(static_cast<int>(actions));
    auto frame = [&](ctemplate::TemplateDictionary& d) {
      if (writer) d.ShowSection("CAN_WRITE");
    };
    // Each vehicle is followed by one of the same names in another state, so the writer's
    // names carried over from the row before are checked as well as fresh ones.
    std::vector<domain::Vehicle> list;
    for (const auto& v : vehicles_) {
      list.push_back(v);
      domain::Vehicle twin = v;
      twin.ID += 1;
      twin.Sold = !v.Sold;
      twin.LifecycleStatus = std::string(domain::kLagernd);
      list.push_back(std::move(twin));
    }
    // What the list's handler did before the rows were written by hand.
    auto by_template = [&](ctemplate::TemplateDictionary& d) {
      frame(d);
      for (const auto& v : list) {
        auto* row = d.AddSectionDictionary("VEHICLE");
        stock::fillVehicleRow(*row, v);
        if (actions == RowActions::Inline) row->ShowSection("ROW_WRITE");
        if (actions == RowActions::Later) row->ShowSection("ROW_LATER");
      }
    };
    std::string rows;
    stock::RowTexts texts;
    for (const auto& v : list) stock::writeVehicleRow(rows, v, actions, texts);
    expectSameBytes("vehicles", by_template, frame,
                    [&](std::string_view, std::string& out) -> Status {
                      out += rows;
                      return {};
                    });
  }
}

TEST_F(ListMarkup, BoxesAndPinsAreTheTemplatesBytes) {
  // Boxes named with the texts, one with a single pin, one with every vehicle, the rest without.
  const std::vector<std::string> texts = naughtyTexts();
  std::vector<stock::PinBox> boxes;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    stock::PinBox box;
    box.ModelID = static_cast<std::int64_t>(i) + 1;
    box.ColorID = static_cast<std::int64_t>(i) * 7 + 3;
    box.ModelName = texts[i];
    box.ColorName = texts[(i + 1) % texts.size()];
    box.Manufacturer = texts[(i + 2) % texts.size()];
    boxes.push_back(std::move(box));
  }
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    for (auto& box : boxes) {
      box.Pins.clear();
      box.Count = 0;
    }
    boxes[1].Count = 1;
    stock::writePin(boxes[1].Pins, vehicles_[1], writer);
    boxes[2].Count = vehicles_.size();
    for (const auto& v : vehicles_) stock::writePin(boxes[2].Pins, v, writer);

    auto column = [&](ctemplate::TemplateDictionary& d) {
      auto* board = d.AddSectionDictionary("BOARD");
      if (writer) board->ShowSection("CAN_WRITE");
      auto* cd = board->AddSectionDictionary("COLUMN");
      cd->SetValue("COLUMN_BOXES", "0");
      return cd;
    };
    // What the pinboard's handler did before boxes and pins were written by hand.
    auto by_template = [&](ctemplate::TemplateDictionary& d) {
      auto* cd = column(d);
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& box = boxes[i];
        auto* bd = cd->AddSectionDictionary("BOX");
        bd->SetValue("MODEL_ID", std::to_string(box.ModelID));
        bd->SetValue("COLOR_ID", std::to_string(box.ColorID));
        bd->SetValue("MODEL_NAME", box.ModelName);
        bd->SetValue("COLOR_NAME", box.ColorName);
        bd->SetValue("MANUFACTURER", box.Manufacturer);
        bd->SetValue("COUNT", std::to_string(box.Count));
        bd->SetValue("COUNT_WORD", box.Count == 1 ? "Fahrzeug" : "Fahrzeuge");
        std::vector<domain::Vehicle> pins;
        if (i == 1) pins.push_back(vehicles_[1]);
        if (i == 2) pins = vehicles_;
        for (const auto& v : pins) {
          auto* pd = bd->AddSectionDictionary("PIN");
          pd->SetValue("ID", std::to_string(v.ID));
          pd->SetValue("STATUS", v.LifecycleStatus.Value);
          if (v.Sold) pd->ShowSection("SOLD");
          if (v.StandDays || !v.VIN.empty() || !v.Notes.empty()) {
            pd->SetValue("DATA", (v.StandDays ? std::to_string(*v.StandDays) : "") + " " + v.VIN +
                                     (v.Notes.empty() ? "" : " " + v.Notes));
            pd->ShowSection("TIP");
          }
          pd->ShowSection(writer ? "PIN_LINK" : "PIN_PLAIN");
        }
      }
    };
    expectSameBytes("pinnwand", by_template, [&](ctemplate::TemplateDictionary& d) { column(d); },
                    [&](std::string_view value, std::string& out) -> Status {
                      if (value != "0") return {};
                      for (const auto& box : boxes) stock::writePinBox(out, box);
                      return {};
                    });
  }
}

// The widest texts of a list, for its column widths: each name once, the names well under the
// widest left out, and of the free texts the widest by their look, not by their bytes.
TEST(ListWidths, KeepsTheTextsThatCanBeWidest) {
  EXPECT_GT(stock::estimatedWidth("WWWW"), stock::estimatedWidth("iiiiiiii"));
  EXPECT_GT(stock::estimatedWidth("田中さん"), stock::estimatedWidth("Tanaka"));  // 12 bytes, 6 bytes
  EXPECT_EQ(stock::estimatedWidth("é"), stock::estimatedWidth("e"));      // a combining mark
  EXPECT_EQ(stock::estimatedWidth("WWW", true), stock::estimatedWidth("iii", true));

  stock::ListWidths widths;
  auto add = [&](std::string model, std::string color, std::string vin, std::string notes) {
    domain::Vehicle v;
    v.ID = 7;
    v.Manufacturer = "Benda";
    v.Model = std::move(model);
    v.Color = std::move(color);
    v.VIN = std::move(vin);
    v.Notes = std::move(notes);
    v.LifecycleStatus = std::string(domain::kLagernd);
    widths.Add(v);
  };
  add("T 125", "rot", "LB2ABCDEFGH000001", "");
  add("Weltreise Adventure 1250", "rot", "LB2ABCDEFGH000002", "kurz");
  add("Weltreise Adventure 900", "Perlmuttweiß", "ZWMZZZ9ZZＷＷＷ4711", "iiiiiiiiiiiiiiiiiiii");
  add("Weltreise Adventure 1250", "blau", "LB2ABCDEFGH000002", "WWWWWWWWWW");
  for (int i = 0; i < 20; ++i) add("T 125", "rot", "", std::string(static_cast<std::size_t>(i), 'a'));
  add("T 125", "rot", "", "社會科學院語學研究所");

  const auto chosen = widths.Chosen();
  EXPECT_EQ(chosen.models, (std::vector<std::string>{"Weltreise Adventure 1250", "Weltreise Adventure 900"}));
  EXPECT_EQ(chosen.manufacturers, std::vector<std::string>{"Benda"});
  EXPECT_EQ(chosen.colors, std::vector<std::string>{"Perlmuttweiß"});  // "rot", "blau": far narrower
  ASSERT_EQ(chosen.tails.size(), stock::ListWidths::kMaxTails);
  EXPECT_EQ(chosen.tails.front(), "ＷＷＷ4711");
  ASSERT_EQ(chosen.notes.size(), stock::ListWidths::kMaxNotes);
  EXPECT_EQ(chosen.notes[0], std::string(19, 'a'));
  EXPECT_EQ(chosen.notes[1], std::string(18, 'a'));
  EXPECT_NE(std::find(chosen.notes.begin(), chosen.notes.end(), "社會科學院語學研究所"), chosen.notes.end());
  EXPECT_NE(std::find(chosen.notes.begin(), chosen.notes.end(), "WWWWWWWWWW"), chosen.notes.end());
  EXPECT_EQ(std::find(chosen.notes.begin(), chosen.notes.end(), "iiiiiiiiiiiiiiiiiiii"), chosen.notes.end());
}

// A writer that reads while it writes can fail halfway; the page must fail then, not go out cut.
TEST_F(ListMarkup, AFailingWriterFailsThePage) {
  auto page = renderer_->Expand("vehicles", ctx_, nullptr,
                                [](std::string_view, std::string& out) -> Status {
                                  out += "<tr>";
                                  return Fail("disk I/O error");
                                });
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "disk I/O error");
}

// A streamed list hands its text out in pieces while the rows are written: the client gets the
// same document as the whole page, a short page still goes out whole with its length, and a
// failure before the first piece is still the error reply.
TEST_F(ListMarkup, StreamedPagesAreTheSameDocument) {
  for (std::size_t copies : {1u, 400u}) {  // well below and well above one piece
    SCOPED_TRACE(copies);
    auto rows = [&](std::string_view, std::string& out) -> Status {
      stock::RowTexts texts;
      for (std::size_t i = 0; i < copies; ++i)
        for (const auto& v : vehicles_) stock::writeVehicleRow(out, v, stock::RowActions::Inline, texts);
      return {};
    };
    auto whole = renderer_->Expand("vehicles", ctx_, nullptr, rows);
    ASSERT_TRUE(whole);
    http::ResponseRecorder rec;
    renderer_->Stream(rec, "vehicles", ctx_, nullptr, [&](std::string_view value, std::string& out) -> Status {
      stock::RowTexts texts;
      for (std::size_t i = 0; i < copies; ++i) {
        for (const auto& v : vehicles_) stock::writeVehicleRow(out, v, stock::RowActions::Inline, texts);
        ORVEX_TRY(SpillPage(rec, out));
      }
      (void)value;
      return {};
    });
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
    const bool streamed = whole->size() > kPageSpill;
    EXPECT_EQ(rec.SentHeaders().Get("Content-Length"), streamed ? "" : std::to_string(whole->size()));
    EXPECT_EQ(rec.Flushed(), streamed);
    EXPECT_TRUE(rec.Body() == *whole) << "sizes " << rec.Body().size() << " and " << whole->size();
  }
  http::ResponseRecorder failed;
  renderer_->Stream(failed, "vehicles", ctx_, nullptr,
                    [](std::string_view, std::string&) -> Status { return Fail("disk I/O error"); });
  EXPECT_EQ(failed.Code(), 500);
  EXPECT_EQ(failed.Body(), "Render-Fehler: disk I/O error\n");
}

}  // namespace
}  // namespace orvex::handlers
