#pragma once
// bcrypt test vectors as plain data, shared by the Linux auth tests (tests/unit/auth/) and the
// Windows check (tests/windows/bcrypt_test.cpp, run under wine). Each row gives a password, the
// setting it is hashed under (a whole hash text is a setting too) and the expected hash text.
//
// No password here holds a NUL byte or is longer than 72 bytes: the program refuses both.
#include <string_view>

namespace bcrypt_vectors {

struct Vector {
  std::string_view password;
  std::string_view setting;
  std::string_view hash;
};

// Published vectors. "crypt_blowfish": Solar Designer's crypt_blowfish 1.3 (Openwall), the test
// table of its wrapper.c, which John the Ripper carries too; its "chars after 72 are ignored"
// row appears here with the first 72 bytes of its password, the only ones bcrypt reads.
// "jBCrypt": the cost-6 vectors of Damien Miller's jBCrypt test suite, which the other bcrypt
// ports reuse.
inline constexpr Vector kPublished[] = {
    // crypt_blowfish
    {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
     "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK",
     "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
    {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a",
     "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
     "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
     "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
    {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy",
     "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
    {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq",
     "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
    {"\xa3", "$2b$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq",
     "$2b$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
    {"\xff\xa3" "345", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e",
     "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e"},
    // $2a$'s countermeasure: the old bug would have read these keys unchanged, so $2a$ departs
    // from $2b$/$2y$ here.
    {"\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85.",
     "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85."},
    {"\xff\xff\xa3", "$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e",
     "$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
    {"\xff\xff\xa3", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e",
     "$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
    {"\xff\xa3" "34" "\xff\xff\xff\xa3" "345",
     "$2a$05$/OK.fbVrR/bpIqNJ5ianF.ZC1JEJ8Z4gPfpe1JOr/oyPXTWl9EFd.",
     "$2a$05$/OK.fbVrR/bpIqNJ5ianF.ZC1JEJ8Z4gPfpe1JOr/oyPXTWl9EFd."},
    {"\xff\xa3" "34" "\xff\xff\xff\xa3" "345",
     "$2y$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi",
     "$2y$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi"},
    // jBCrypt
    {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s.",
     "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
    {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe",
     "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
    {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i",
     "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
    {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC",
     "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
    {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD",
     "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO",
     "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
};

// Made once with libxcrypt 4.4.33 (Debian 12's crypt_r), the library that made the hashes the
// program has stored so far; the Linux tests also check them against it live. They carry what
// the published rows lack: UTF-8, the 71/72-byte edge, $2a$'s countermeasure on a long key, a
// salt whose last character is not canonical (the hash holds the canonical one) and the
// production cost 12.
inline constexpr Vector kRecorded[] = {
    {"Zubeh\xc3\xb6r \xc3\x84 M\xc3\xbc" "ller", "$2a$05$abcdefghijklmnopqrstuu",
     "$2a$05$abcdefghijklmnopqrstuuv2sIrfG2lu4Yt.jy8mEGolrlhYafTQ6"},
    {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "$2a$04$0123456789ABCDEFGHIJKO", "$2a$04$0123456789ABCDEFGHIJKOFqXo8QN05sJhU4Crej56REWv2hWvBaC"},
    {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "$2a$04$0123456789ABCDEFGHIJKO", "$2a$04$0123456789ABCDEFGHIJKO.kKnQ2PtqlvbJyiTPN/s9PEPzth73b2"},
    {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
         "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
         "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
         "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
         "\xff\xff\xff\xff\xff\xff\xff",
     "$2a$04$0123456789ABCDEFGHIJKO", "$2a$04$0123456789ABCDEFGHIJKOZKNtEbbnz075ilF7X3APQGtGb8F6yoe"},
    {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
         "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
         "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
         "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
         "\xff\xff\xff\xff\xff\xff\xff",
     "$2b$04$0123456789ABCDEFGHIJKO", "$2b$04$0123456789ABCDEFGHIJKOUasnUEOarKdS9Fbqf/Vnm3DOtbsl.p2"},
    {"\xff\xa3", "$2a$04$0123456789ABCDEFGHIJKO",
     "$2a$04$0123456789ABCDEFGHIJKOMvAU.JuJtz4BBJ2ogmsvpl0WKk59hKK"},
    {"x", "$2a$05$......................", "$2a$05$......................jmFFghpX59JEVqTMI7XbaYtR1ocb7wG"},
    {"x", "$2a$05$.....................9", "$2a$05$.....................uazpPf/UCBB.w4Ed2qA7s8ZH5PssapjS"},
    {"x", "$2b$05$.....................z", "$2b$05$.....................uazpPf/UCBB.w4Ed2qA7s8ZH5PssapjS"},
    {"geheim 123", "$2a$12$qJaSJju1MqPDtU/epMa8XO",
     "$2a$12$qJaSJju1MqPDtU/epMa8XOlEAvlc1PvDtl5U1h.k.xU/.ESVyZoei"},
};

}  // namespace bcrypt_vectors
