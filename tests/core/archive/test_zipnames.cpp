// Entry-name rules and unpacking of real ZIP archives, hostile ones included.
#include "orthavel/core/archive/zipnames.h"

#include "support/env.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using orthavel::testkit::make_temp_dir;
using orthavel::testkit::read_file;
using orthavel::testkit::write_file;

namespace {

using Member = testkit::ZipMember;
using testkit::make_zip;

// Replaces every occurrence of `from` in the file's bytes by `to` (same length).
void patch_bytes(const fs::path& path, const std::string& from, const std::string& to) {
    // Equal lengths keep the offsets and sizes stored in the archive valid, so the patch changes
    // the chosen bytes and nothing else. A failed ASSERT here returns from this helper only; the
    // calling test runs on.
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = read_file(path);
    size_t pos = 0;
    int hits = 0;
    while ((pos = bytes.find(from, pos)) != std::string::npos) {
        bytes.replace(pos, from.size(), to);
        // Steps over the text just put in, so a `to` that contains `from` is not matched again.
        pos += to.size();
        ++hits;
    }
    // A patch that finds nothing, for example because the text is compressed, would leave an
    // intact archive and make the test check the wrong thing.
    ASSERT_GT(hits, 0);
    write_file(path, bytes);
}

struct Extracted {
    int count;
    std::vector<std::string> names;
};

// Opens a new reader per call and lets errors through, so tests can catch what the reader or the
// extraction throws. An empty budget means no limit, which differs from a budget of 0.
Extracted unpack(const fs::path& zip, const fs::path& dest,
                 std::optional<std::int64_t> budget = {}) {
    zipnames::ZipReader reader(zip);
    auto [count, names] = zipnames::extract_members(reader, dest, budget);
    return {count, names};
}

} // namespace

TEST(ZipNames, ReservedNamesAreTheTwentyTwoDevices) {
    const auto& names = zipnames::RESERVED_NAMES();
    // Four plain names plus COM1 to COM9 and LPT1 to LPT9: 4 + 9 + 9 = 22. The loop below samples
    // the ends of the numbered ranges.
    EXPECT_EQ(names.size(), 22u);
    for (const char* n : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"})
        EXPECT_TRUE(names.count(n)) << n;
    EXPECT_FALSE(names.count("COM0"));
    EXPECT_FALSE(names.count("LPT0"));
}

// Near misses of the rules. Empty and "." components pass, and so does a trailing slash. A device
// name does no harm as a mere prefix ("console.txt", "com10") or as the extension ("x.CON").
TEST(ZipNames, SafeNames) {
    for (const std::string name :
         {"vosk-model-small-ru-0.22/am/final.mdl", "a//b.txt", "./a/./b", "models/", "console.txt",
          "com10", "COM0", "lpt0.txt", "x.CON", "a", "dir\\file", "ctl\x01.txt", "star*.txt",
          "q?.txt", "<a>|\"b\"", "модель/файл.txt"})
        EXPECT_FALSE(zipnames::is_unsafe_member(name)) << name;
}

// The rules hold for inner components too: "dir./x" fails on its trailing dot and "a/.git/config"
// on its leading one. Device names match in any case and up to the first dot, so "Aux.tar.gz" is
// refused, and the space in "COM1 .txt" does not hide the name. A backslash separates components
// for this check, hence "a\..\b" is refused although "dir\file" passes above.
TEST(ZipNames, UnsafeNames) {
    for (const std::string name :
         {"",         "/etc/passwd", "\\windows\\x", "C:x.txt",       "c:/x",
          "a/../b",   "..",          "a\\..\\b",     ".. /x",         "a/.. ",
          "dir./x",   "name.",       "name ",        "a:b",           ":",
          "x/y:z",    "CON",         "con.txt",      "Aux.tar.gz",    "deep/dir/nul",
          "LPT3.log", "COM1 .txt",   ".hidden",      "a/.git/config", " .x",
          "...",      "a/.../b"})
        EXPECT_TRUE(zipnames::is_unsafe_member(name)) << name;
}

TEST(ZipNames, NameWithNulByteIsUnsafe) {
    // The length is explicit because a plain literal would end at the NUL and test only "ok.txt",
    // a harmless name. 6 + 1 + 10 characters make 17.
    EXPECT_TRUE(zipnames::is_unsafe_member(std::string("ok.txt\0../../evil", 17)));
}

TEST(ZipNames, CheckMemberResolvesInsideTheDestination) {
    const fs::path dest = make_temp_dir("dest");
    // The expected path starts from canonical(dest), since the result has its links resolved and
    // the temporary directory may itself lie behind one. The member need not exist yet.
    EXPECT_EQ(zipnames::check_member("a/b.txt", dest), fs::canonical(dest) / "a" / "b.txt");
    EXPECT_EQ(zipnames::check_member(".", dest), fs::canonical(dest));
    EXPECT_EQ(zipnames::check_member("a//./b", dest), fs::canonical(dest) / "a" / "b");
}

TEST(ZipNames, CheckMemberRefusesUnsafeNamesWithTheNameAsMessage) {
    const fs::path dest = make_temp_dir("dest");
    try {
        zipnames::check_member("../escape.txt", dest);
        FAIL() << "no error";
    } catch (const zipnames::UnsafeMember& e) {
        EXPECT_STREQ(e.what(), "../escape.txt");
    }
}

TEST(ZipNames, CheckMemberRefusesALinkLeadingOut) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path outside = make_temp_dir("outside");
    fs::create_directory_symlink(outside, dest / "link");
    // The target of this link does not exist, so a check that looks only at existing files would
    // miss it, yet writing through the link would create the file outside.
    fs::create_symlink(outside / "missing.txt", dest / "dangling");
    for (const std::string name : {"link/file.txt", "dangling"}) {
        try {
            zipnames::check_member(name, dest);
            // Unlike FAIL, ADD_FAILURE does not leave the test, so the second name is still tried.
            ADD_FAILURE() << "no error for " << name;
        } catch (const zipnames::UnsafeMember& e) {
            EXPECT_EQ(e.what(), name);
        }
    }
    // A link that stays inside is fine.
    fs::create_directory(dest / "real");
    fs::create_directory_symlink(dest / "real", dest / "inner");
    // The result names the real directory, not the link the member went through.
    EXPECT_EQ(zipnames::check_member("inner/x", dest), fs::canonical(dest) / "real" / "x");
}

TEST(ZipNames, ExtractsFilesInArchiveOrder) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip =
        make_zip(dir / "m.zip", {{"top/", "", true},
                                 {"top/am/final.mdl", "acoustic"},
                                 {"top/empty/", "", true},
                                 {"top/conf/mfcc.conf", "--use-energy=false\n", false, true},
                                 {"top/zero.bin", ""}});
    const fs::path dest = dir / "out";
    const auto r = unpack(zip, dest);
    // Five entries, two of them directories, so three files are counted. "top/am" has no entry of
    // its own: parent directories are made when a file needs them.
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.names,
              (std::vector<std::string>{"top/am/final.mdl", "top/conf/mfcc.conf", "top/zero.bin"}));
    EXPECT_EQ(read_file(dest / "top/am/final.mdl"), "acoustic");
    EXPECT_EQ(read_file(dest / "top/conf/mfcc.conf"), "--use-energy=false\n");
    EXPECT_TRUE(fs::is_regular_file(dest / "top/zero.bin"));
    // Empty directories of the archive are not made.
    EXPECT_FALSE(fs::exists(dest / "top/empty"));
}

// Names are checked as the extraction reaches them, not in a first pass, and nothing is rolled
// back. A caller that catches the error must therefore expect a partly filled destination.
TEST(ZipNames, HostileEntryStopsTheExtractionAndEarlierFilesStay) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip =
        make_zip(dir / "bad.zip", {{"first.txt", "1"}, {"../escape.txt", "x"}, {"third.txt", "3"}});
    const fs::path dest = dir / "out";
    try {
        unpack(zip, dest);
        FAIL() << "no error";
    } catch (const zipnames::UnsafeMember& e) {
        EXPECT_STREQ(e.what(), "../escape.txt");
    }
    EXPECT_EQ(read_file(dest / "first.txt"), "1");
    // From dest, "../escape.txt" would land here, one level up.
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(dest / "third.txt"));
}

// Directory entries create nothing by themselves, so a bad name on one is passed over where the
// same name on a file would raise UnsafeMember.
TEST(ZipNames, UnsafeDirectoryEntriesAreSkippedSilently) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip =
        make_zip(dir / "d.zip", {{"../up/", "", true}, {"CON/", "", true}, {"ok.txt", "ok"}});
    const fs::path dest = dir / "out";
    const auto r = unpack(zip, dest);
    EXPECT_EQ(r.count, 1);
    EXPECT_FALSE(fs::exists(dir / "up"));
}

TEST(ZipNames, BudgetCountsDeclaredSizes) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip = make_zip(
        dir / "b.zip", {{"a.bin", std::string(100, 'a')}, {"b.bin", std::string(50, 'b')}});
    // Exactly the budget passes.
    EXPECT_EQ(unpack(zip, dir / "exact", 150).count, 2);
    // One byte less refuses the second entry, which is not written.
    try {
        // a.bin brings the total to 100, within 149; the 50 bytes of b.bin would make it 150, so
        // b.bin is refused before its file is created.
        unpack(zip, dir / "short", 149);
        FAIL() << "no error";
    } catch (const zipnames::UnsafeMember& e) {
        EXPECT_STREQ(e.what(), "архив обещает больше, чем 149 байт: b.bin");
    }
    EXPECT_TRUE(fs::exists(dir / "short/a.bin"));
    EXPECT_FALSE(fs::exists(dir / "short/b.bin"));
    // No budget: nothing is counted.
    EXPECT_EQ(unpack(zip, dir / "free").count, 2);
}

// Zero is a real limit, not a way to say "unlimited". The empty entry adds 0 to a total of 0 and
// passes; the single byte of the next one exceeds it.
TEST(ZipNames, BudgetOfZeroLetsOnlyEmptyEntriesThrough) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip = make_zip(dir / "z.zip", {{"empty.txt", ""}, {"full.txt", "x"}});
    try {
        unpack(zip, dir / "out", 0);
        FAIL() << "no error";
    } catch (const zipnames::UnsafeMember& e) {
        EXPECT_STREQ(e.what(), "архив обещает больше, чем 0 байт: full.txt");
    }
    EXPECT_TRUE(fs::exists(dir / "out/empty.txt"));
    EXPECT_FALSE(fs::exists(dir / "out/full.txt"));
}

TEST(ZipNames, CrcMismatchIsADamagedArchive) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip =
        make_zip(dir / "crc.zip", {{"data.txt", "hello world, this is the data", false, true}});
    // Only the case changes, so the sizes still agree and the checksum alone can reveal the
    // damage. The text has to lie uncompressed in the archive for the patch to find it.
    patch_bytes(zip, "this is the data", "THIS IS THE DATA");
    EXPECT_THROW(unpack(zip, dir / "out"), zipnames::BadZipFile);
}

TEST(ZipNames, EntryLongerThanDeclaredIsADamagedArchive) {
    const fs::path dir = make_temp_dir("zip");
    const std::string data(3000, 'z');
    const fs::path zip = make_zip(dir / "long.zip", {{"long.bin", data}});
    {
        zipnames::ZipReader reader(zip);
        ASSERT_EQ(reader.entries().at(0).size, 3000u);
    }
    // Declare 1000 bytes in both headers: the entry then yields more than it promised.
    std::string bytes = read_file(zip);
    // Little-endian: 3000 is 0x0BB8 and 1000 is 0x03E8. The length 4 keeps the zero bytes, at
    // which a plain literal would end.
    const std::string declared("\xB8\x0B\x00\x00", 4); // 3000
    const std::string smaller("\xE8\x03\x00\x00", 4);  // 1000
    int hits = 0;
    for (size_t pos = 0; (pos = bytes.find(declared, pos)) != std::string::npos; pos += 4) {
        bytes.replace(pos, 4, smaller);
        ++hits;
    }
    // One hit in the local header and one in the central directory. An entry stored without
    // compression would show 3000 as its compressed size too and give more hits.
    ASSERT_EQ(hits, 2);
    write_file(zip, bytes);
    zipnames::ZipReader reader(zip);
    // The reader reports the declared size and does not measure the data.
    ASSERT_EQ(reader.entries().at(0).size, 1000u);
    EXPECT_THROW(zipnames::extract_members(reader, dir / "out"), zipnames::BadZipFile);
    // Writing stops at the promised size. file_size throws for a missing file, so this also shows
    // that the partial output stays on disk.
    EXPECT_LE(fs::file_size(dir / "out/long.bin"), 1000u);
}

TEST(ZipNames, NotAZipFileIsADamagedArchive) {
    const fs::path dir = make_temp_dir("zip");
    write_file(dir / "junk.zip", std::string(4096, 'j'));
    EXPECT_THROW(zipnames::ZipReader{dir / "junk.zip"}, zipnames::BadZipFile);
    // A file that cannot be found is a file system error, kept apart from a file that is there but
    // is no archive.
    EXPECT_THROW(zipnames::ZipReader{dir / "missing.zip"}, fs::filesystem_error);
}

TEST(ZipNames, ASixtyFourBitSizeWithoutItsFieldIsADamagedArchive) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip = make_zip(dir / "zip64.zip", {{"a.txt", "x", false, true}});
    std::string bytes = read_file(zip);
    const auto central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    bytes.replace(central + 20, 4, "\xFF\xFF\xFF\xFF"); // compressed size: "see the zip64 field"
    write_file(zip, bytes);
    try {
        // The error comes from opening: the sizes are checked before any entry is read.
        zipnames::ZipReader reader(zip);
        ADD_FAILURE() << "opened";
    } catch (const zipnames::BadZipFile& e) {
        EXPECT_STREQ(e.what(), "Zip archive inconsistent");
    }
}

TEST(ZipNames, NameHiddenBehindANulByteIsRefused) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip = make_zip(dir / "nul.zip", {{"good.txtX../../evil", "payload"}});
    // X holds the place of the NUL, so the name keeps its length wherever the archive stores it.
    patch_bytes(zip, "good.txtX", std::string("good.txt\0", 9));
    zipnames::ZipReader reader(zip);
    ASSERT_EQ(reader.entries().size(), 1u);
    // The reader must return all 8 + 1 + 10 = 19 characters. A name cut at the NUL would read
    // "good.txt" and pass the check.
    EXPECT_EQ(reader.entries()[0].name, std::string("good.txt\0../../evil", 19));
    EXPECT_THROW(zipnames::extract_members(reader, dir / "out"), zipnames::UnsafeMember);
    EXPECT_FALSE(fs::exists(dir / "out/good.txt"));
}

// The data of a link entry is its target path. It ends up as the text of an ordinary file, so no
// later entry can be written through it.
TEST(ZipNames, LinkEntriesBecomePlainFiles) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip = make_zip(dir / "link.zip", {{"ln", "/etc/passwd", false, false, true}});
    const fs::path dest = dir / "out";
    EXPECT_EQ(unpack(zip, dest).count, 1);
    EXPECT_FALSE(fs::is_symlink(dest / "ln"));
    EXPECT_EQ(read_file(dest / "ln"), "/etc/passwd");
}

// The name check treats a backslash as a separator, but the file system here does not, so one file
// with that literal name appears and no directory "dir".
TEST(ZipNames, BackslashStaysPartOfTheFileNameHere) {
    const fs::path dir = make_temp_dir("zip");
    const fs::path zip = make_zip(dir / "bs.zip", {{"dir\\file.txt", "b"}});
    const fs::path dest = dir / "out";
    unpack(zip, dest);
    EXPECT_EQ(read_file(dest / "dir\\file.txt"), "b");
}

TEST(ZipNames, CopyStreamsInBlocks) {
    const fs::path dir = make_temp_dir("zip");
    std::string data;
    // The factor 7 is odd, so the low byte runs through all 256 values, zero included; a copy that
    // treats the data as text would show.
    for (int i = 0; i < 5000; ++i)
        data += static_cast<char>(i * 7);
    const fs::path zip = make_zip(dir / "c.zip", {{"c.bin", data}});
    zipnames::ZipReader reader(zip);
    auto stream = reader.open(reader.entries().at(0));
    std::ostringstream out;
    // 5000 = 714 * 7 + 2, so the last block is a short one of 2 bytes.
    zipnames::_copy(stream, out, 7);
    EXPECT_EQ(out.str(), data);
}
