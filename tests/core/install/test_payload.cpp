// Installer payload on real ZIP archives: finding it, unpacking it (hostile archives included),
// the previous installation's models, the manifest, removal and the install log.
#include "orthavel/core/install/payload.h"

#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/speech/models.h"

#include "support/console_capture.h"
#include "support/env.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using testkit::make_temp_dir;
using testkit::read_file;
using testkit::write_file;

namespace {

using Member = testkit::ZipMember;
using testkit::make_zip;

// Replaces every 4-byte little-endian `from` in the file by `to`; returns how many.
int patch_u32(const fs::path& path, std::uint32_t from, std::uint32_t to) {
    // Builds the bytes by shifting, lowest first, so the result does not depend on the byte order
    // of the machine running the test: 3000 is 0x0BB8 and becomes B8 0B 00 00.
    auto le = [](std::uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    std::string bytes = read_file(path);
    int hits = 0;
    // Searches the raw bytes without parsing any ZIP structure, so an equal run of bytes inside
    // entry data would be changed as well; callers therefore check the returned count. Stepping 4
    // past each hit keeps a freshly written `to` from being matched again.
    for (size_t pos = 0; (pos = bytes.find(le(from), pos)) != std::string::npos; pos += 4) {
        bytes.replace(pos, 4, le(to));
        ++hits;
    }
    write_file(path, bytes);
    return hits;
}

using testkit::ConsoleCapture;

const std::string PRESET = "{\"lang\": \"de\"}\n";
const std::string MODEL = "vosk-model-small-de-0.15";

// Three files and one directory entry. Reports count files only, which is why a full install of
// this set reads as 3.
std::vector<Member> standard_members(const std::string& model = MODEL) {
    return {{"install-config.json", PRESET},
            {"models/", "", true},
            {"models/" + model + "/am/final.mdl", "acoustic model bytes"},
            {"models/" + model + "/conf/mfcc.conf", "--sample-frequency=16000\n"}};
}

std::vector<std::string> log_lines(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The stamp is 20 characters: 10 for the date, a space, 8 for the time and a space, so the message
// starts at index 20. The regex has to be tested first, because substr(20) throws on a line
// shorter than that.
bool stamped(const std::string& line, const std::string& text) {
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_search(line, stamp) && line.substr(20) == text;
}

// Every regular file below a directory, relative, sorted.
std::vector<std::string> files_under(const fs::path& dir) {
    // Directory iteration order is unspecified, hence the sort before callers compare whole lists.
    // The iterator does not descend into directory links, and paths come out with forward slashes
    // on every platform.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test a fresh program directory and reset model state. The data directory is not
// created here, so tests can check that an operation which should do nothing leaves it absent.
class Payload : public ::testing::Test {
protected:
    void SetUp() override {
        models::_reset_for_tests();
        _exe_dir = make_temp_dir("install");
        payload::_set_program_dir_for_tests(_exe_dir);
    }
    // The override is set through a free function and outlives the fixture object, so it has to be
    // cleared here or later code in the same process would still look in this test's directory.
    void TearDown() override { payload::_set_program_dir_for_tests(std::nullopt); }

    fs::path data() const { return models::DATA_ROOT(); }
    fs::path _exe_dir;
};

} // namespace

// ---- Location and install log ----------------------------------------------------------

TEST_F(Payload, NamesOfTheUnit) {
    EXPECT_EQ(payload::PAYLOAD_NAME(), "talvoria-payload.zip");
    EXPECT_EQ(payload::NAME(), "Talvoria");
    EXPECT_EQ(payload::INSTALLER_CONFIG_NAME, "install-config.json");
    EXPECT_EQ(payload::LOG_NAME, "install.log");
    EXPECT_EQ(payload::MANIFEST_NAME, "payload-manifest.json");
    EXPECT_EQ(payload::installer_target(), testkit::home() / ".talvoria");
    EXPECT_TRUE(payload::install_locations().empty());
}

TEST_F(Payload, DisplayNames) {
    // Case and surrounding whitespace are ignored. After the name there may be exactly one space
    // and then a digit, with anything behind it: "Talvoria 7beta" matches, while two spaces, no
    // space or "-1" do not. The Arabic-Indic digit shows that digits are not limited to ASCII.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Talvoria", true},       {"  tALVORIA \t", true},
        {"TALVORIA", true},       {"Talvoria 0.2.0", true},
        {"Talvoria 7beta", true}, {"Talvoria ٣", true},
        {"Talvoria Pro", false},  {"Talvoria  0.2", false},
        {"Talvoria0.2", false},   {"Talvoria ", true},
        {"Talvori", false},       {"Other 1.0", false},
        {"Talvoria -1", false},   {"", false},
    };
    for (const auto& [display, ours] : cases)
        EXPECT_EQ(payload::_is_our_display_name(display), ours) << display;
}

TEST_F(Payload, CandidatesAreTheProgramDirectoryThenTheDataDirectory) {
    // Both paths are listed whether or not a file is there; payload_zip() is what checks the disk,
    // taking them in this order.
    const auto c = payload::_candidates();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], fs::canonical(_exe_dir) / "talvoria-payload.zip");
    EXPECT_EQ(c[1], data() / "talvoria-payload.zip");
    EXPECT_EQ(payload::payload_zip(), std::nullopt);

    // A directory named like the archive is no archive; a file in the data directory is.
    fs::create_directories(_exe_dir / "talvoria-payload.zip");
    write_file(data() / "talvoria-payload.zip", "x");
    EXPECT_EQ(payload::payload_zip(), data() / "talvoria-payload.zip");
}

TEST_F(Payload, ProgramInsideTheDataDirectoryListsTheSamePathTwice) {
    fs::create_directories(data());
    payload::_set_program_dir_for_tests(data());
    write_file(data() / "talvoria-payload.zip", "x");
    // The list is not reduced to distinct paths, so code that acts on each candidate must cope
    // with meeting the same archive twice.
    const auto c = payload::_candidates();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], c[1]);
    EXPECT_EQ(payload::payload_zip(), c[0]);
}

TEST_F(Payload, NoteFromTheSourceTreeOnlyPrints) {
    ConsoleCapture out;
    // ORTHAVEL_BUNDLE_DIR is not set in this test, which is the difference from the logging tests
    // below: the message reaches the console, but no log is written and the data directory is not
    // even created.
    payload::_note("событие", _exe_dir / "talvoria-payload.zip");
    EXPECT_EQ(out.out(), "событие\n");
    EXPECT_FALSE(fs::exists(_exe_dir / "install.log"));
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Payload, NoteInAnInstalledProgramLogsBesideTheArchiveAndInTheDataDirectory) {
    // Setting this variable is what turns the install log on; the value is the same directory the
    // fixture uses as program directory.
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", _exe_dir.string());
    ConsoleCapture out;
    // One call gives one stamp, however many lines the message has, so "второе" lands in the log
    // without a date. The second call names no archive and goes to the data directory only, which
    // makes 2 lines beside the archive and 2 + 1 = 3 at home.
    payload::_note("первое\nвторое", _exe_dir / "talvoria-payload.zip");
    payload::_note("без архива");
    EXPECT_EQ(out.out(), "первое\nвторое\nбез архива\n");
    const auto beside = log_lines(_exe_dir / "install.log");
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_TRUE(stamped(beside[0], "первое")) << beside[0];
    EXPECT_EQ(beside[1], "второе");
    const auto home = log_lines(data() / "install.log");
    ASSERT_EQ(home.size(), 3u);
    EXPECT_TRUE(stamped(home[2], "без архива")) << home[2];
}

TEST_F(Payload, NoteForAnArchiveInTheDataDirectoryLogsOnce) {
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", _exe_dir.string());
    ConsoleCapture out;
    // The archive's directory and the data directory are the same here, so writing to both without
    // comparing them would leave the message in the log twice.
    payload::_note("один раз", data() / "talvoria-payload.zip");
    const auto lines = log_lines(data() / "install.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(stamped(lines[0], "один раз"));
}

TEST_F(Payload, NoteSkipsALogDirectoryThatCannotExist) {
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", _exe_dir.string());
    // With a regular file at this path no directory can be created there, so the log beside the
    // archive cannot be opened. That failure must cost neither the console message nor the other
    // log.
    write_file(_exe_dir / "blocked", "a file where a directory should be");
    ConsoleCapture out;
    payload::_note("дальше", _exe_dir / "blocked" / "talvoria-payload.zip");
    EXPECT_EQ(out.out(), "дальше\n");
    EXPECT_EQ(log_lines(data() / "install.log").size(), 1u);
}

TEST_F(Payload, SayNeverFailsOnABrokenStream) {
    // A null buffer puts std::cout into the bad state, so each write to it fails. The old buffer
    // has to be put back before the test ends, or later output through std::cout would be lost;
    // rdbuf(old) also clears the error state, which is why good() holds afterwards.
    std::streambuf* old = std::cout.rdbuf(nullptr);
    payload::_say("никуда");
    std::cout.rdbuf(old);
    EXPECT_TRUE(std::cout.good());
}

// ---- Unpacking -------------------------------------------------------------------------

TEST_F(Payload, NoArchiveMeansNothingAndCreatesNothing) {
    ConsoleCapture out;
    // Three ways of having no archive: neither candidate exists, the given path is missing, or the
    // given path is a directory. All are an ordinary outcome and not an error, so nothing is
    // printed.
    EXPECT_EQ(payload::unpack_payload(), std::nullopt);
    EXPECT_EQ(payload::unpack_payload(std::nullopt, _exe_dir / "missing.zip"), std::nullopt);
    EXPECT_EQ(payload::unpack_payload(std::nullopt, _exe_dir), std::nullopt);
    EXPECT_EQ(out.out(), "");
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Payload, FreshInstallWritesEverythingRecordsItAndDeletesTheArchive) {
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", _exe_dir.string());
    const fs::path zip = make_zip(_exe_dir / "talvoria-payload.zip", standard_members());
    ConsoleCapture out;
    const auto report = payload::unpack_payload();
    // The expected text is built once and compared three times, since the return value, the
    // console line and the log line must carry the same message.
    const std::string expected =
        "talvoria-payload.zip: распаковано файлов — 3 → " + data().string() + "; архив удалён";
    EXPECT_EQ(report, expected);
    EXPECT_EQ(out.out(), expected + "\n");
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_EQ(read_file(data() / "install-config.json"), PRESET);
    EXPECT_EQ(read_file(data() / "models" / MODEL / "am/final.mdl"), "acoustic model bytes");
    // Compared as exact text: names sorted, two-space indent, newline at the end. The directory
    // entry "models/" is not listed, and neither are the log and the manifest itself, though both
    // end up on disk.
    EXPECT_EQ(read_file(data() / "payload-manifest.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"files\": [\n"
              "    \"install-config.json\",\n"
              "    \"models/vosk-model-small-de-0.15/am/final.mdl\",\n"
              "    \"models/vosk-model-small-de-0.15/conf/mfcc.conf\"\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(files_under(data()),
              (std::vector<std::string>{"install-config.json", "install.log",
                                        "models/vosk-model-small-de-0.15/am/final.mdl",
                                        "models/vosk-model-small-de-0.15/conf/mfcc.conf",
                                        "payload-manifest.json"}));
    const auto lines = log_lines(_exe_dir / "install.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(stamped(lines[0], expected));
}

TEST_F(Payload, ReinstallOverAnIdenticalTargetRewritesOnlyThePreset) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, standard_members());
    ConsoleCapture out;
    // A completed unpack deletes its archive, so the same one has to be built again before the
    // second run.
    ASSERT_TRUE(payload::unpack_payload(dest, zip));
    write_file(dest / "install-config.json", "{\"lang\": \"ru\"}");
    make_zip(zip, standard_members());
    // The two model files equal their entries and are not rewritten, so the count is 1, for the
    // preset alone. Files that already match do not make the unpack incomplete, and the archive is
    // still deleted.
    EXPECT_EQ(payload::unpack_payload(dest, zip),
              "p.zip: распаковано файлов — 1 → " + dest.string() + "; архив удалён");
    EXPECT_EQ(read_file(dest / "install-config.json"), PRESET);
}

TEST_F(Payload, ExistingFileThatDiffersIsLeftAndKeepsTheArchive) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, standard_members());
    // Same size, one byte changed; and the preset differs too, which is written over anyway.
    write_file(dest / "models" / MODEL / "am/final.mdl", "acoustic model byteZ");
    write_file(dest / "models" / MODEL / "conf/mfcc.conf", "other size");
    ConsoleCapture out;
    const auto r = payload::_extract_into(zip, dest);
    // The fields are the number of files written, whether every entry is now in place, and the
    // names that are. The two files left alone are missing from the list and turn the flag to
    // false.
    EXPECT_EQ(r, (payload::_Extracted{1, false, {"install-config.json"}}));
    EXPECT_EQ(read_file(dest / "models" / MODEL / "am/final.mdl"), "acoustic model byteZ");
    make_zip(zip, standard_members());
    // The preset is written over on each run, so the count is 1 again although the call above
    // already put it there.
    EXPECT_EQ(payload::unpack_payload(dest, zip),
              "p.zip: распаковано файлов — 1 → " + dest.string() + "; архив оставлен");
    EXPECT_TRUE(fs::exists(zip));
    // An incomplete unpack records no manifest, so a later removal has no list that could name
    // files the installer did not put there.
    EXPECT_FALSE(fs::exists(dest / "payload-manifest.json"));
}

TEST_F(Payload, NothingWrittenAndArchiveKeptGivesNoReport) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, {{"a.txt", "aaa"}});
    write_file(dest / "a.txt", "bbb");
    ConsoleCapture out;
    // A count of 0 together with a kept archive means the run changed nothing, so there is nothing
    // to report. Compare the empty archive below, which also writes 0 files but is complete and
    // does give a report.
    EXPECT_EQ(payload::unpack_payload(dest, zip), std::nullopt);
    EXPECT_EQ(out.out(), "");
    EXPECT_TRUE(fs::exists(zip));
}

TEST_F(Payload, PresetAtAnyDepthIsWrittenOver) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, {{"models/m/x/install-config.json", "new"}});
    write_file(dest / "models/m/x/install-config.json", "old");
    ConsoleCapture out;
    // The preset is recognised by the last part of its path, so the rule of writing over an
    // existing file holds in nested directories too. For any other name the differing "old" would
    // have stayed.
    EXPECT_EQ(payload::_extract_into(zip, dest),
              (payload::_Extracted{1, true, {"models/m/x/install-config.json"}}));
    EXPECT_EQ(read_file(dest / "models/m/x/install-config.json"), "new");
}

TEST_F(Payload, EmptyArchiveIsCompleteAndDeleted) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, {{"models/", "", true}});
    ConsoleCapture out;
    // With no file entries nothing can be left undone, so the unpack counts as complete: the
    // archive goes and a manifest with an empty list is written.
    EXPECT_EQ(payload::unpack_payload(dest, zip),
              "p.zip: распаковано файлов — 0 → " + dest.string() + "; архив удалён");
    EXPECT_EQ(read_file(dest / "payload-manifest.json"),
              "{\n  \"version\": 1,\n  \"files\": []\n}\n");
}

TEST_F(Payload, FileThatIsNoArchiveIsReportedAndKept) {
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", _exe_dir.string());
    const fs::path zip = _exe_dir / "talvoria-payload.zip";
    write_file(zip, "this is not a zip archive at all");
    ConsoleCapture out;
    EXPECT_EQ(payload::unpack_payload(), std::nullopt);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // reason after the colon is left open because its wording comes from reading the archive.
    EXPECT_EQ(out.out().rfind("Не удалось распаковать talvoria-payload.zip: ", 0), 0u) << out.out();
    EXPECT_TRUE(fs::is_directory(data()));
    EXPECT_TRUE(fs::exists(zip));
    const auto lines = log_lines(data() / "install.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Не удалось распаковать talvoria-payload.zip: "), std::string::npos);
}

TEST_F(Payload, HostileNamesWriteNothingOutsideTheTarget) {
    const fs::path base = make_temp_dir("hostile");
    const fs::path dest = base / "dest";
    const fs::path zip = base / "p.zip";
    // Covers steps to the parent, absolute paths, colons, Windows device names in either case and
    // with an extension or a space before it, parts ending in a dot or space, and parts starting
    // with a dot. The same names are refused on every platform, even where the file system would
    // accept them.
    const std::vector<std::string> hostile = {
        "../escape.txt", "models/../../escape2.txt", "/abs.txt",  "C:drive.txt", "a:b.txt",
        "CON",           "models/nul.txt",           "com1 .txt", "dir./x.txt",  "name ",
        ".hidden",       "models/.git/config"};
    std::vector<Member> members;
    for (const auto& name : hostile)
        members.push_back({name, "evil"});
    members.push_back({"good.txt", "good"});
    // A directory entry with a bad name is passed over without a message, which is why it is not
    // part of the expected output below.
    members.push_back({"../", "", true});
    make_zip(zip, members);
    ConsoleCapture out;
    const auto r = payload::_extract_into(zip, dest);
    // A refused name does not stop the run: the entry after all of them is still written. It does
    // make the result incomplete, so the archive would be kept.
    EXPECT_EQ(r, (payload::_Extracted{1, false, {"good.txt"}}));
    std::string expected;
    for (const auto& name : hostile)
        expected += "Пропущен небезопасный путь в p.zip: " + name + "\n";
    EXPECT_EQ(out.out(), expected);
    // Lists from the parent of the target, so a file that landed beside "dest", as "../escape.txt"
    // would, shows up here.
    EXPECT_EQ(files_under(base), (std::vector<std::string>{"dest/good.txt", "p.zip"}));
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST_F(Payload, LinkLeadingOutOfTheTargetIsSkipped) {
    const fs::path base = make_temp_dir("link");
    const fs::path dest = base / "dest";
    const fs::path outside = base / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    // Both entry names are harmless as text; only following the links on disk shows that they lead
    // elsewhere.
    fs::create_directory_symlink(outside, dest / "models");
    // The link's target does not exist, so an existence check that follows links calls this name
    // free, and opening it for writing would create the file in the outside directory.
    fs::create_symlink(outside / "dangling.txt", dest / "dangling.txt");
    const fs::path zip = base / "p.zip";
    make_zip(zip, {{"models/m/final.mdl", "x"}, {"dangling.txt", "y"}});
    ConsoleCapture out;
    const auto r = payload::_extract_into(zip, dest);
    EXPECT_EQ(r, (payload::_Extracted{0, false, {}}));
    EXPECT_EQ(out.out(), "Пропущен путь вне каталога в p.zip: models/m/final.mdl\n"
                         "Пропущен путь вне каталога в p.zip: dangling.txt\n");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Payload, EntryLongerThanDeclaredLeavesNoFileUnderItsName) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, {{"first.txt", "fine"}, {"big.bin", std::string(3000, 'z')}});
    // The size stands once in the entry's local header and once in the central directory, hence 2
    // hits. The data still unpacks to 3000 bytes while both headers now promise 1000.
    ASSERT_EQ(patch_u32(zip, 3000, 1000), 2);
    ConsoleCapture out;
    EXPECT_EQ(payload::unpack_payload(dest, zip), std::nullopt);
    EXPECT_EQ(out.out().rfind("Не удалось распаковать p.zip: ", 0), 0u) << out.out();
    // The entry before it stays; the damaged one never took its name, and no part is left.
    EXPECT_EQ(files_under(dest), (std::vector<std::string>{"first.txt"}));
    EXPECT_TRUE(fs::exists(zip));
}

TEST_F(Payload, ArchivePromisingMoreThanTheBudgetWritesNothing) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, {{"a.bin", std::string(3000, 'a')},
                   {"b.bin", std::string(3000, 'b')},
                   {"c.bin", std::string(3000, 'c')}});
    // Three entries with two size fields each give 6 hits. 0xF0000000 is 4026531840, so two
    // entries promise 8053063680 bytes, still under the limit of 8589934592, and the third brings
    // the sum to 12079595520.
    ASSERT_EQ(patch_u32(zip, 3000, 0xF0000000u), 6);
    ConsoleCapture out;
    EXPECT_EQ(payload::unpack_payload(dest, zip), std::nullopt);
    EXPECT_EQ(out.out(),
              "Не удалось распаковать p.zip: архив обещает больше, чем 8589934592 байт\n");
    // The promised sizes are added up before the first file is written; otherwise a.bin would
    // already be here.
    EXPECT_TRUE(fs::is_empty(dest));
}

// A stored archive whose directory declares each entry's size in its 64-bit field, whatever
// the entry really holds (libzip writes that field only for entries that need it).
std::string declaring_archive(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    // Appends the lowest `bytes` bytes of the value, lowest first. Anything above that width is
    // dropped, so the caller has to pick a width that holds the value.
    const auto le = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string local, central;
    for (const auto& [name, declared] : entries) {
        // Taken before this entry is appended, because the central record must point at the start
        // of the local header. The local part opens the archive, so its length so far is the file
        // offset.
        const std::uint64_t offset = local.size();
        std::string extra;
        // Field id 1, then the length of what follows (8), then the value itself: 12 bytes in all.
        le(extra, 1, 2); // the 64-bit sizes field: the uncompressed size
        le(extra, 8, 2);
        le(extra, declared, 8);
        local += "PK\x03\x04";
        le(local, 45, 2);
        le(local, 0, 4); // flags, stored
        le(local, 0, 2);
        le(local, 0x21, 2);       // 1980-01-01
        le(local, 0x8CDC1683, 4); // CRC-32 of "x"
        le(local, 1, 4);          // compressed size
        le(local, 0xFFFFFFFF, 4); // uncompressed: see the 64-bit field
        le(local, name.size(), 2);
        le(local, extra.size(), 2);
        // One real byte of data, in agreement with the CRC and the compressed size of 1, so the
        // declared uncompressed size is the only thing that does not fit.
        local += name + extra + "x";
        central += "PK\x01\x02";
        le(central, 45, 2);
        le(central, 45, 2);
        le(central, 0, 4);
        le(central, 0, 2);
        le(central, 0x21, 2);
        le(central, 0x8CDC1683, 4);
        le(central, 1, 4);
        le(central, 0xFFFFFFFF, 4);
        le(central, name.size(), 2);
        le(central, extra.size(), 2);
        le(central, 0, 6); // comment length, disk, internal attributes
        le(central, 0, 4); // external attributes
        le(central, offset, 4);
        central += name + extra;
    }
    std::string end = "PK\x05\x06";
    // Four zero bytes for the two disk numbers, then the entry count for this disk and in total.
    // The directory's offset equals local.size() because the directory follows directly on the
    // local part.
    le(end, 0, 4);
    le(end, entries.size(), 2);
    le(end, entries.size(), 2);
    le(end, central.size(), 4);
    le(end, local.size(), 4);
    le(end, 0, 2);
    return local + central + end;
}

TEST_F(Payload, PromisesAddingUpPastTheLargestNumberAreStillTooMuch) {
    const fs::path dest = make_temp_dir("dest");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    // Together 2^64 bytes, which a 64-bit sum would wrap round to nothing.
    write_file(zip, declaring_archive({{"a.bin", 1ull << 63}, {"b.bin", 1ull << 63}}));
    {
        // Confirms that the reader takes the size from the 64-bit field; otherwise the refusal
        // below could have another cause. The inner scope closes the reader before the archive is
        // unpacked.
        zipnames::ZipReader reader(zip);
        ASSERT_EQ(reader.entries().size(), 2u);
        ASSERT_EQ(reader.entries()[1].size, 1ull << 63);
    }
    ConsoleCapture out;
    EXPECT_EQ(payload::unpack_payload(dest, zip), std::nullopt);
    EXPECT_EQ(out.out(),
              "Не удалось распаковать p.zip: архив обещает больше, чем 8589934592 байт\n");
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(Payload, SameEntryComparesSizeThenEveryByte) {
    const fs::path dir = make_temp_dir("same");
    const fs::path zip = make_zip(dir / "p.zip", {{"f.bin", "0123456789abcdef"}});
    zipnames::ZipReader zf(zip);
    const auto& entry = zf.entries().at(0);
    write_file(dir / "same", "0123456789abcdef");
    // Only the last of the 16 bytes differs, so a comparison that stops early would call the files
    // equal.
    write_file(dir / "changed", "0123456789abcdeF");
    // The content is a true beginning of the entry, so comparing just the bytes that are present
    // would find no difference; the size has to settle it.
    write_file(dir / "shorter", "0123");
    EXPECT_TRUE(payload::_same_entry(dir / "same", zf, entry, 3));
    EXPECT_TRUE(payload::_same_entry(dir / "same", zf, entry));
    EXPECT_FALSE(payload::_same_entry(dir / "changed", zf, entry, 5));
    EXPECT_FALSE(payload::_same_entry(dir / "shorter", zf, entry));
    // A missing file is simply not the same entry; the caller gets false and no exception.
    EXPECT_FALSE(payload::_same_entry(dir / "missing", zf, entry));
}

TEST_F(Payload, RemovingAMissingArchiveSaysSo) {
    ConsoleCapture out;
    // std::filesystem::remove does not treat a missing file as an error, but here it counts as a
    // failure and is reported. The message carries the file name without its directory.
    EXPECT_FALSE(payload::_remove(_exe_dir / "gone.zip"));
    EXPECT_EQ(out.out().rfind("Не удалось удалить gone.zip: ", 0), 0u) << out.out();
}

// ---- Previous models and the manifest --------------------------------------------------

TEST_F(Payload, ModelDirectoryNamesOfEntryNames) {
    // Empty and "." parts are dropped before the path is read, which gives b and c. "models/d" has
    // nothing below it and so names no directory, "Models" differs in case, a backslash is no
    // separator, and ".." is not accepted as a model name.
    EXPECT_EQ(payload::_model_dirs_in({"models/a/x", "models//b/./y", "./models/c/z", "models/d",
                                       "Models/e/x", "models\\f\\x", "models/../g/x",
                                       "install-config.json"}),
              (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(Payload, ManifestEscapesOnlyWhatJsonMust) {
    EXPECT_EQ(payload::_manifest_text({"z", "Ä/ü", "a\"b\\c", std::string("t\tn\nx\x01", 6), "B"}),
              "{\n  \"version\": 1,\n  \"files\": [\n"
              "    \"B\",\n"
              "    \"a\\\"b\\\\c\",\n"
              "    \"t\\tn\\nx\\u0001\",\n"
              "    \"z\",\n"
              "    \"Ä/ü\"\n"
              "  ]\n}\n");
}

TEST_F(Payload, ManifestReading) {
    const fs::path root = make_temp_dir("root");
    const fs::path file = root / "payload-manifest.json";
    // Strings in the list are kept and other values skipped one by one, and the version number is
    // not checked. A wrong shape, a byte order mark or invalid UTF-8 spoils the whole document and
    // gives an empty list, the same answer as for a missing file.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"{\"files\": [\"a\", 3, \"b\", null]}", {"a", "b"}},
        {"{\"version\": 9, \"files\": [\"x\"], \"other\": 1}", {"x"}},
        {"[\"a\"]", {}},
        {"{\"files\": {\"a\": 1}}", {}},
        {"{\"files\": \"a\"}", {}},
        {"\xEF\xBB\xBF{\"files\": [\"a\"]}", {}},
        {"{\"files\": [\"\xFF\"]}", {}},
        {"not json", {}},
    };
    for (const auto& [text, names] : cases) {
        write_file(file, text);
        EXPECT_EQ(payload::_read_manifest(root), names) << text;
    }
    fs::remove(file);
    EXPECT_TRUE(payload::_read_manifest(root).empty());
}

TEST_F(Payload, ManifestIsNotWrittenIntoAMissingRoot) {
    const fs::path root = make_temp_dir("root") / "missing";
    // Writing a manifest does not create the root, so recording a list cannot bring a missing
    // installation directory into being.
    payload::_write_manifest(root, {"a"});
    EXPECT_FALSE(fs::exists(root));
    const fs::path real = make_temp_dir("real");
    payload::_write_manifest(real, {"b", "a"});
    EXPECT_EQ(payload::_read_manifest(real), (std::vector<std::string>{"a", "b"}));
    // The manifest must be the only file left, with no temporary beside it.
    EXPECT_EQ(files_under(real), (std::vector<std::string>{"payload-manifest.json"}));
}

TEST_F(Payload, PayloadOfAnotherLanguageReplacesThePreviousModelOnly) {
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", _exe_dir.string());
    const fs::path zip = _exe_dir / "talvoria-payload.zip";
    make_zip(zip, standard_members());
    ConsoleCapture out;
    // This run records the first model in the manifest, and that record is what lets the second
    // run remove it.
    ASSERT_TRUE(payload::unpack_payload());
    // 40.9 MiB in the old model: noted as 40.
    fs::resize_file(data() / "models" / MODEL / "am/final.mdl", 42886758);
    // Stands in the same models directory but in no manifest, so the second run has to leave it
    // alone.
    write_file(data() / "models/vosk-model-small-en-us-0.15/am/final.mdl", "the user's own");
    const std::string other = "vosk-model-small-fr-0.22";
    make_zip(zip, standard_members(other));
    const auto report = payload::unpack_payload();
    ASSERT_TRUE(report);
    EXPECT_FALSE(fs::exists(data() / "models" / MODEL));
    EXPECT_TRUE(fs::exists(data() / "models" / other / "am/final.mdl"));
    EXPECT_TRUE(fs::exists(data() / "models/vosk-model-small-en-us-0.15/am/final.mdl"));
    const std::string note = "Удалена модель прошлой установки: " + MODEL + " (40 МБ)";
    // The order matters: the old model's removal is announced before the report of the unpack that
    // caused it, and the last two log lines keep that order.
    EXPECT_NE(out.out().find(note + "\n" + *report + "\n"), std::string::npos)
        << out.out() << "|" << *report;
    const auto lines = log_lines(data() / "install.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(stamped(lines[lines.size() - 2], note));
    // The new list replaces the old one and is not merged with it, so the removed model's files
    // are no longer recorded.
    EXPECT_EQ(payload::_read_manifest(data()),
              (std::vector<std::string>{"install-config.json", "models/" + other + "/am/final.mdl",
                                        "models/" + other + "/conf/mfcc.conf"}));
}

TEST_F(Payload, FirstInstallationRemovesNoModel) {
    const fs::path root = make_temp_dir("root");
    write_file(root / "models/vosk-model-small-ru-0.22/am/final.mdl", "user");
    ConsoleCapture out;
    // The root has no manifest and thus no record of an earlier installation, so a model found
    // there counts as the user's own, even though it is not among the new names.
    payload::_remove_previous_models(root, {"models/other/am/final.mdl"}, std::nullopt, false);
    EXPECT_TRUE(fs::exists(root / "models/vosk-model-small-ru-0.22/am/final.mdl"));
    EXPECT_EQ(out.out(), "");
}

TEST_F(Payload, PreviousModelThatIsALinkStays) {
    const fs::path root = make_temp_dir("root");
    const fs::path elsewhere = make_temp_dir("elsewhere");
    write_file(elsewhere / "m/final.mdl", "x");
    write_file(root / "models/inner/final.mdl", "y");
    fs::create_directories(root / "models");
    fs::create_directory_symlink(elsewhere / "m", root / "models/out-link");
    // This link stays within the root, so a containment check alone would let it through; it has
    // to be recognised as a link.
    fs::create_directory_symlink(root / "models/inner", root / "models/in-link");
    payload::_write_manifest(root, {"models/out-link/final.mdl", "models/in-link/final.mdl"});
    ConsoleCapture out;
    // Finding and deleting are separate steps: both links are listed as stale because the manifest
    // names them, and it is the removal below that passes them over, without a message.
    EXPECT_EQ(payload::_stale_models(root, {}, false),
              (std::vector<fs::path>{root / "models/in-link", root / "models/out-link"}));
    payload::_remove_previous_models(root, {}, std::nullopt, false);
    EXPECT_TRUE(fs::exists(elsewhere / "m/final.mdl"));
    EXPECT_TRUE(fs::is_symlink(root / "models/out-link"));
    EXPECT_TRUE(fs::is_symlink(root / "models/in-link"));
    EXPECT_TRUE(fs::exists(root / "models/inner/final.mdl"));
    EXPECT_EQ(out.out(), "");
}

TEST_F(Payload, InstallerOwnedModelsDirectoryCountsEveryOtherDirectory) {
    const fs::path root = make_temp_dir("root");
    for (const char* name : {"b", "a", "keep"})
        fs::create_directories(root / "models" / name);
    write_file(root / "models/file.txt", "not a directory");
    // With the flag set the disk is read instead of the manifest: each directory under models/
    // that is not in the given set counts, in sorted order, and plain files are ignored.
    EXPECT_EQ(payload::_stale_models(root, {"keep"}, true),
              (std::vector<fs::path>{root / "models/a", root / "models/b"}));
    // A root without a models directory gives an empty list and no exception.
    EXPECT_TRUE(payload::_stale_models(root / "nothing", {}, true).empty());
}

TEST_F(Payload, ContainmentFollowsLinks) {
    const fs::path root = make_temp_dir("root");
    const fs::path outside = make_temp_dir("outside");
    fs::create_directory_symlink(outside, root / "out");
    // The root counts as inside itself. The paths in the next lines need not exist, and ".." is
    // resolved before the comparison.
    EXPECT_TRUE(payload::_is_inside(root, root));
    EXPECT_TRUE(payload::_is_inside(root / "a/b", root));
    EXPECT_TRUE(payload::_is_inside(root / "a/../b", root));
    EXPECT_FALSE(payload::_is_inside(root / "../x", root));
    // As text this path starts with the root, but the link takes it elsewhere, so the links have
    // to be followed first.
    EXPECT_FALSE(payload::_is_inside(root / "out/file", root));
    // The sibling's name begins with the same characters as the root's, so the comparison must go
    // by whole path parts and not by string prefix.
    EXPECT_FALSE(payload::_is_inside(root.string() + "-sibling/x", root));
}

// ---- Removal ---------------------------------------------------------------------------

TEST_F(Payload, RemovalDeletesWhatWasUnpackedAndPrunesEmptyDirectories) {
    const fs::path root = make_temp_dir("root");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, standard_members());
    {
        // The inner scope takes the unpack's own report, so the later capture sees only what the
        // removal prints.
        ConsoleCapture out;
        ASSERT_TRUE(payload::unpack_payload(root, zip));
    }
    // Written by hand because no bundle directory is set here, and without one unpacking leaves no
    // log.
    write_file(root / "install.log", "log\n");
    write_file(root / "models/vosk-model-small-en-us-0.15/am/final.mdl", "user");
    ConsoleCapture out;
    // The 3 are the files named in the manifest. The log and the manifest are deleted too but not
    // counted, and the user's model keeps models/ from being pruned.
    EXPECT_EQ(payload::remove_installed_payload(root.string()), "удалено файлов установки — 3");
    EXPECT_EQ(out.out(), "");
    EXPECT_EQ(files_under(root),
              (std::vector<std::string>{"models/vosk-model-small-en-us-0.15/am/final.mdl"}));
    EXPECT_FALSE(fs::exists(root / "models" / MODEL));
    // The first removal took the manifest with it, so a second one finds no record and does
    // nothing.
    EXPECT_EQ(payload::remove_installed_payload(root), std::nullopt);
}

TEST_F(Payload, RemovalOfAWholeInstallationKeepsTheRootOnly) {
    const fs::path root = make_temp_dir("root");
    const fs::path zip = make_temp_dir("z") / "p.zip";
    make_zip(zip, standard_members());
    ConsoleCapture out;
    ASSERT_TRUE(payload::unpack_payload(root, zip));
    EXPECT_EQ(payload::remove_installed_payload(root), "удалено файлов установки — 3");
    EXPECT_TRUE(fs::is_directory(root));
    // Pruning works upwards through directories that have become empty and stops below the root,
    // which stays even with nothing in it.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Payload, RemovalWithoutAUsableManifestTouchesNothing) {
    const fs::path root = make_temp_dir("root");
    write_file(root / "install.log", "log\n");
    write_file(root / "a.txt", "a");
    EXPECT_EQ(payload::remove_installed_payload(root), std::nullopt);
    // Only an object whose "files" is an array counts as a manifest. With anything else even the
    // log and the unreadable manifest stay, unlike the empty but valid list in the next test.
    for (const std::string text : {"[\"a.txt\"]", "{\"files\": {\"a.txt\": 1}}",
                                   "{\"files\": \"a.txt\"}", "{\"files\": 3}", "{broken"}) {
        write_file(root / "payload-manifest.json", text);
        EXPECT_EQ(payload::remove_installed_payload(root), std::nullopt) << text;
        EXPECT_EQ(files_under(root),
                  (std::vector<std::string>{"a.txt", "install.log", "payload-manifest.json"}));
    }
}

TEST_F(Payload, RemovalWithAnEmptyListStillClearsTheManifestAndLog) {
    const fs::path root = make_temp_dir("root");
    write_file(root / "install.log", "log\n");
    write_file(root / "payload-manifest.json", "{\"version\": 1, \"files\": []}");
    fs::create_directories(root / "empty");
    EXPECT_EQ(payload::remove_installed_payload(root), "удалено файлов установки — 0");
    EXPECT_FALSE(fs::exists(root / "install.log"));
    EXPECT_FALSE(fs::exists(root / "payload-manifest.json"));
    // Pruning covers directories that lost a listed file. This one was empty already and has
    // nothing to do with the installation, so it stays.
    EXPECT_TRUE(fs::is_directory(root / "empty"));
}

TEST_F(Payload, RemovalNeverLeavesTheRoot) {
    const fs::path base = make_temp_dir("base");
    const fs::path root = base / "root";
    const fs::path outside = base / "outside";
    write_file(outside / "victim.txt", "keep");
    write_file(root / "sub/listed.txt", "go");
    fs::create_directories(root / "dir");
    fs::create_directory_symlink(outside, root / "link");
    // In order: a step to the parent, an absolute path, a path through a link, a directory, a
    // missing file, a number, and one real file. Only the last is deleted and counted; the others
    // are passed over silently and do not stop the loop.
    write_file(root / "payload-manifest.json",
               "{\"files\": [\"../outside/victim.txt\", \"" + (outside / "victim.txt").string() +
                   "\", \"link/victim.txt\", \"dir\", \"gone.txt\", 7, \"sub/listed.txt\"]}");
    ConsoleCapture out;
    EXPECT_EQ(payload::remove_installed_payload(root), "удалено файлов установки — 1");
    EXPECT_EQ(out.out(), "");
    EXPECT_EQ(read_file(outside / "victim.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(root / "dir"));
    // Its only file was deleted, so "sub" is pruned, while "dir" stays although it is empty and
    // listed by name.
    EXPECT_FALSE(fs::exists(root / "sub"));
    EXPECT_TRUE(fs::is_directory(outside));
}

TEST_F(Payload, RemovalWithoutARootUsesTheProgramDirectory) {
    write_file(_exe_dir / "payload-manifest.json", "{\"files\": [\"install-config.json\"]}");
    write_file(_exe_dir / "install-config.json", "{}");
    // Without an argument the removal works on install_root(), which resolves to the program
    // directory here.
    EXPECT_EQ(payload::install_root(), fs::canonical(_exe_dir));
    EXPECT_EQ(payload::remove_installed_payload(), "удалено файлов установки — 1");
    // The listed file and the manifest are both gone, and the program directory itself remains.
    EXPECT_TRUE(fs::is_empty(_exe_dir));
}
