// Speech models: registry, lookup, download from a local HTTPS server, unpacking, installed
// models and loading with the real engine and the synthetic model.
#include "orthavel/core/models.h"

#include "orthavel/core/brand.h"
#include "orthavel/core/transcribe.h"
#include "orthavel/core/zipnames.h"

#include "support/console_capture.h"
#include "support/env.h"
#include "support/https_server.h"
#include "support/piped_graph.h"
#include "support/speech_model.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using orthavel::testkit::make_temp_dir;
using orthavel::testkit::read_file;
using orthavel::testkit::ScopedEnv;
using orthavel::testkit::write_file;
using Dirs = std::vector<fs::path>;

namespace {

// Drives the models functions through two fixtures. Models resets the module's process-wide state
// around a test and can pose as an installed build; Download adds a local HTTPS server, points the
// host and certificate variables at it and prepares a good archive. An archive typically travels
// from the helpers below through the server and download_model into a models directory, where
// validation, lookup or loading picks it up. Captured console text and directory listings show
// what a run printed and left behind. The loading tests watch reports from a second thread, so
// their recorders are locked.
constexpr const char* SMALL_RU = "vosk-model-small-ru-0.22";
constexpr const char* LARGE_RU = "vosk-model-ru-0.42";
constexpr const char* SMALL_RU_PATH = "/vosk/models/vosk-model-small-ru-0.22.zip";

using testkit::ConsoleCapture;

// Counts matches that do not overlap, since the search resumes behind the last one: "aa" is found
// once in "aaa". The part must not be empty, or the position would stay where it is and the loop
// would not end.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size())
        ++n;
    return n;
}

// A directory with the four required parts in the modern layout (enough for the lookups).
fs::path fake_model(const fs::path& parent, const std::string& name) {
    const fs::path dir = parent / name;
    // Lookup takes a directory for a model only when this file is there; validate_model_dir asks
    // for the other three as well. Together they hold 19 bytes, so size tests see just the bulk
    // files they add themselves.
    write_file(dir / "am/final.mdl", "am");
    write_file(dir / "conf/mfcc.conf", "conf");
    write_file(dir / "graph/phones/word_boundary.int", "1 nonword\n");
    write_file(dir / "graph/HCLG.fst", "fst");
    return dir;
}

using ZipItem = testkit::ZipMember;

// The bytes of a stored archive of the items, written in `where`.
std::string make_zip_bytes(const fs::path& where, std::vector<ZipItem> items) {
    for (auto& it : items)
        it.stored = true;
    const fs::path path = testkit::make_zip(where / "archive.zip", items);
    std::string bytes = read_file(path);
    fs::remove(path);
    return bytes;
}

// The archive of a model directory, its files below `top`.
std::string zip_model(const fs::path& model_dir, const std::string& top,
                      const std::vector<ZipItem>& extra = {},
                      const std::set<std::string>& skip = {}) {
    std::vector<ZipItem> items;
    for (const auto& entry : fs::recursive_directory_iterator(model_dir)) {
        if (!entry.is_regular_file())
            continue;
        // Names inside a ZIP use forward slashes, which generic_string gives. The same relative
        // form is what `skip` is compared with, for example "conf/mfcc.conf".
        const std::string rel = fs::relative(entry.path(), model_dir).generic_string();
        if (skip.count(rel))
            continue;
        items.push_back({top + "/" + rel, read_file(entry.path())});
    }
    // Directory iteration has no fixed order, so sorting makes the entry order the same on each
    // run. The extra items go behind the sorted ones: a hostile entry is met after the good files,
    // and a refusal has to leave none of those behind either.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const auto& e : extra)
        items.push_back(e);
    return make_zip_bytes(make_temp_dir("zipwork"), items);
}

// A linear congruential generator with a fixed start, so each call gives the same bytes. The
// unsigned product wraps at 32 bits by definition, and the top byte is taken because the low bits
// of such a generator repeat quickly. The first step gives 87628868, whose top byte is 5.
std::string noise(size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string gzip(const std::string& data) {
    z_stream zs{};
    // Window bits of 31 are 15 plus 16, which tells zlib to write a gzip header and trailer
    // instead of its own. The zeroed stream above selects zlib's default allocators.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible result for this input, so one deflate call with
    // Z_FINISH can end the stream. The string is cut to the bytes really written afterwards,
    // before deflateEnd releases the state.
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A ZIP archive written byte by byte, so that an entry can declare a size it does not hold
// (past 4 GiB through the ZIP64 extra field). Entries are stored, not compressed.
struct RawEntry {
    std::string name;
    std::string data;
    std::uint64_t declared = 0; // 0: the data's own size
};

std::string raw_zip(const std::vector<RawEntry>& entries) {
    // Appends the low `bytes` bytes of v, least significant first, as ZIP stores its numbers:
    // 0x0800 in two bytes becomes 00 08.
    const auto le = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string body, central;
    for (const auto& e : entries) {
        const std::uint64_t size = e.declared ? e.declared : e.data.size();
        // From 0xFFFFFFFF up the size no longer fits the 32-bit header field, where that value
        // means "look in the extra field". An entry declared as 9 GiB, 9663676416 bytes, takes
        // this way although its data are four bytes.
        const bool big = size >= 0xFFFFFFFFull;
        // The checksum is that of the real data, so a false size is the one untrue thing in the
        // entry.
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                               static_cast<uInt>(e.data.size()));
        std::string extra;
        if (big) {
            // The ZIP64 field: its identifier, 16 bytes of content, then the uncompressed size and
            // the compressed size. Only the first carries the declared value; the second has to
            // match the bytes that follow, or the next entry would not be found where it lies.
            le(extra, 0x0001, 2);
            le(extra, 16, 2);
            le(extra, size, 8);
            le(extra, e.data.size(), 8);
        }
        // Taken before the entry is appended, so it is the position of its local header, which the
        // central directory has to name.
        const std::uint64_t offset = body.size();
        std::string head;
        le(head, big ? 45 : 20, 2); // version needed
        le(head, 0x0800, 2);        // UTF-8 name
        le(head, 0, 2);             // stored
        le(head, 0, 4);             // time and date
        le(head, crc, 4);
        le(head, big ? 0xFFFFFFFFull : e.data.size(), 4);
        le(head, big ? 0xFFFFFFFFull : size, 4);
        le(head, e.name.size(), 2);
        le(head, extra.size(), 2);
        // The local and the central record share the block in `head`; the central one only has the
        // "made by" field in front of it and more fields behind. Building it once keeps the two
        // copies of the sizes and the checksum equal.
        body += std::string("PK\x03\x04", 4) + head + e.name + extra + e.data;
        central += std::string("PK\x01\x02", 4);
        le(central, 0x0317, 2); // made by: Unix
        central += head;
        le(central, 0, 2); // comment
        le(central, 0, 2); // disk
        le(central, 0, 2); // internal attributes
        // With Unix as the maker, the upper half of this field is the file mode: a regular file
        // with permissions 0644.
        le(central, 0100644u << 16, 4);
        le(central, offset, 4);
        central += e.name + extra;
    }
    std::string end("PK\x05\x06", 4);
    le(end, 0, 4);
    // The entry count stands twice, once for this disk and once for the whole archive. Then come
    // the size of the central directory and its offset, which equals the body's length because it
    // follows the body directly.
    le(end, entries.size(), 2);
    le(end, entries.size(), 2);
    le(end, central.size(), 4);
    le(end, body.size(), 4);
    le(end, 0, 2);
    return body + central + end;
}

testkit::HttpResponse ok(const std::string& body) {
    testkit::HttpResponse r;
    r.body = body;
    return r;
}

// Runs fn and gives the text of the stop request it must end with. If fn returns normally, the
// test is marked as failed and an empty text comes back; an exception of another type is not
// caught here and fails the test by itself.
std::string stop_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const errors::StopRequest& e) {
        return e.message();
    }
    ADD_FAILURE() << "no stop request";
    return {};
}

// Permissions do not bind the superuser, so checks of them run as an ordinary account then.
struct AsUser {
    // Only the effective user id changes. The real one stays root, which is what lets the
    // destructor switch back. For a run that is not root, or when the switch fails, the flag is
    // false and nothing is undone later.
    bool switched = ::geteuid() == 0 && ::seteuid(65534) == 0;
    AsUser() = default;
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
    ~AsUser() {
        // Going on without root would make later tests fail for reasons of their own, so the
        // process ends at once.
        if (switched && ::seteuid(0) != 0)
            std::abort();
    }
};

// The build kind, the executable's directory and the module's other state belong to the process,
// not to a test. They are reset on both sides, so a test neither inherits them nor passes them on,
// even when an earlier assertion ended it.
class Models : public ::testing::Test {
protected:
    void SetUp() override { models::_reset_for_tests(); }
    void TearDown() override {
        models::set_installed_build(false);
        models::_set_executable_dir_for_tests(std::nullopt);
        models::_reset_for_tests();
    }

    // An installed build whose executable lies in a fresh directory.
    fs::path install_into(bool with_models) {
        const fs::path exe_dir = make_temp_dir("install");
        if (with_models)
            fs::create_directories(exe_dir / "models");
        models::set_installed_build(true);
        models::_set_executable_dir_for_tests(exe_dir);
        // _install_dir gives a path with its links resolved, so the expected value must be
        // canonical too; otherwise a temporary directory reached through a link would compare
        // unequal.
        return fs::canonical(exe_dir);
    }
};

} // namespace

// ---- Registry --------------------------------------------------------------------------

TEST_F(Models, RegistryOrderAndProperties) {
    const auto& reg = models::MODELS();
    ASSERT_EQ(reg.size(), 33u);
    EXPECT_EQ(reg[0].lang, "ru");
    EXPECT_EQ(reg[1].lang, "en-us");
    EXPECT_EQ(reg[2].lang, "en-in");
    EXPECT_EQ(reg.back().lang, "tl-ph");
    std::set<std::string> names;
    int both = 0, small_only = 0, large_only = 0;
    for (const auto& e : reg) {
        ASSERT_TRUE(e.small || e.large) << e.lang;
        // The sum counts true as 1, so each language adds to exactly one of the three counters;
        // the assertion above rules out a language with neither size.
        both += e.small && e.large;
        small_only += e.small && !e.large;
        large_only += !e.small && e.large;
        for (const auto& [name, is_small] : {std::pair{e.small, true}, std::pair{e.large, false}}) {
            if (!name)
                continue;
            EXPECT_EQ(name->rfind("vosk-model", 0), 0u) << *name;
            // The word "small" must be in a name exactly when it stands in the small column. Code
            // that reads the size back from a directory name, as the load message does, depends on
            // it.
            EXPECT_EQ(name->find("small") != std::string::npos, is_small) << *name;
            EXPECT_EQ(name->find("recasepunc"), std::string::npos);
            names.insert(*name);
        }
    }
    // The counts fit together: 20 + 9 + 4 languages are the 33 of the registry, and 2 × 20 + 9 + 4
    // are the 53 different names. A model added to the registry changes several of these at once.
    EXPECT_EQ(both, 20);
    EXPECT_EQ(small_only, 9);
    EXPECT_EQ(large_only, 4);
    EXPECT_EQ(names.size(), 53u);
    EXPECT_EQ(models::SIZES(), (std::vector<std::string>{"small", "large"}));
    EXPECT_TRUE(models::is_known_lang("ru"));
    // The check is exact: codes are lower case, and "en" alone is no code, only "en-us" and
    // "en-in" are.
    EXPECT_FALSE(models::is_known_lang("RU"));
    EXPECT_FALSE(models::is_known_lang("en"));
}

TEST_F(Models, KnownLangsAreSorted) {
    // Alphabetical, unlike the registry itself, which starts with ru. list_installed gives its
    // rows in this order, while installed_langs keeps the registry's.
    EXPECT_EQ(models::known_langs(),
              (std::vector<std::string>{
                  "ar", "br", "ca", "cn", "cs", "de", "el-gr", "en-in", "en-us", "eo", "es",
                  "fa", "fr", "gu", "hi", "it", "ja", "ka",    "ko",    "ky",    "kz", "nl",
                  "pl", "pt", "ru", "sv", "te", "tg", "tl-ph", "tr",    "uk",    "uz", "vn"}));
}

TEST_F(Models, SizesByLanguage) {
    using V = std::vector<std::string>;
    struct Case {
        std::optional<std::string> lang;
        V available;
    };
    // Case is folded here, so "RU" works, but spaces are not trimmed, so " ru" is unknown. An
    // unknown or absent language gives an empty list and no exception, unlike model_name.
    for (const Case& c : std::vector<Case>{{"RU", {"small", "large"}},
                                           {"ar", {"large"}},
                                           {"ca", {"small"}},
                                           {"xx", {}},
                                           {"", {}},
                                           {std::nullopt, {}},
                                           {" ru", {}}}) {
        EXPECT_EQ(models::available_sizes(c.lang), c.available) << c.lang.value_or("<none>");
        V missing;
        // The expected gaps are worked out as the sizes not available, in the order of SIZES. For
        // an unknown language such as "xx" that is both of them.
        for (const auto& s : models::SIZES())
            if (std::find(c.available.begin(), c.available.end(), s) == c.available.end())
                missing.push_back(s);
        EXPECT_EQ(models::missing_sizes(c.lang), missing);
    }
    EXPECT_FALSE(models::size_exists("ar", "small"));
    EXPECT_TRUE(models::size_exists("ar", "large"));
    // A size is matched letter by letter: "auto" and "Small" are no sizes of the registry, even
    // for a language that has both.
    EXPECT_FALSE(models::size_exists("ru", "auto"));
    EXPECT_FALSE(models::size_exists("ru", "Small"));
    EXPECT_EQ(models::missing_sizes("pl"), V{"large"});
}

TEST_F(Models, ModelNames) {
    // The size defaults to small, and the language's case is folded.
    EXPECT_EQ(models::model_name("RU"), SMALL_RU);
    EXPECT_EQ(models::model_name("ru", "large"), LARGE_RU);
    EXPECT_EQ(models::model_name("pt", "large"), "vosk-model-pt-fb-v0.1.1-20220516_2113");
}

TEST_F(Models, ModelNameFailures) {
    const std::string codes =
        "ar, br, ca, cn, cs, de, el-gr, en-in, en-us, eo, es, fa, fr, gu, hi, it, ja, ka, "
        "ko, ky, kz, nl, pl, pt, ru, sv, te, tg, tl-ph, tr, uk, uz, vn";
    struct Case {
        std::optional<std::string> lang;
        std::string size;
        std::string message;
    };
    // The checks go in order: a blank language, no-break spaces included, then an unknown one,
    // then the size. Unknown codes are quoted in lower case but with their spaces. In these rows
    // "small" is answered with the large model and any other size with the small one; "ar" with
    // "auto" would be offered a small model, which it lacks, so the general sentence follows.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "small", "Язык не указан. Доступны: " + codes},
             {"   ", "small", "Язык не указан. Доступны: " + codes},
             {"", "small", "Язык не указан. Доступны: " + codes},
             {"\u00a0\t", "small", "Язык не указан. Доступны: " + codes},
             {" ru", "small", "Неизвестный язык ' ru'. Доступны: " + codes},
             {"XX", "small", "Неизвестный язык 'xx'. Доступны: " + codes},
             {"ar", "small",
              "Для языка 'ar' нет модели размера 'small'. Доступен 'large' "
              "(vosk-model-ar-mgb2-0.4)."},
             {"ar", "auto",
              "Для языка 'ar' нет модели размера 'auto'. Для этого языка в реестре только другой "
              "размер."},
             {"PL", "large",
              "Для языка 'pl' нет модели размера 'large'. Доступен 'small' "
              "(vosk-model-small-pl-0.22)."},
             {"ru", "medium",
              "Для языка 'ru' нет модели размера 'medium'. Доступен 'small' "
              "(vosk-model-small-ru-0.22)."},
         }) {
        // The name and the address must fail alike, with the same text, so each row runs through
        // both functions.
        for (bool url : {false, true}) {
            try {
                url ? models::model_url(c.lang, c.size) : models::model_name(c.lang, c.size);
                ADD_FAILURE() << "no error for " << c.lang.value_or("<none>") << "/" << c.size;
            } catch (const models::ModelNotAvailableError& e) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
}

TEST_F(Models, ModelUrl) {
    EXPECT_EQ(models::DEFAULT_MODELS_BASE(), "https://alphacephei.com/vosk/models");
    EXPECT_EQ(models::model_url("ru"),
              "https://alphacephei.com/vosk/models/vosk-model-small-ru-0.22.zip");
    // The host variable replaces only the host part: its trailing slash is dropped and the
    // "/vosk/models" path is added, so the result has no double slash.
    ScopedEnv host(models::MODEL_HOST_ENV, "https://127.0.0.1:8443/");
    EXPECT_EQ(models::MODELS_BASE(), "https://127.0.0.1:8443/vosk/models");
    EXPECT_EQ(models::model_url("ru", "large"),
              "https://127.0.0.1:8443/vosk/models/vosk-model-ru-0.42.zip");
}

TEST_F(Models, ModelsTableGolden) {
    const std::vector<std::string> expected = {
        "Языки и модели (имя архива VOSK):",
        "  ar      small = нет в реестре   large = vosk-model-ar-mgb2-0.4",
        "  br      small = нет в реестре   large = vosk-model-br-0.8",
        "  ca      small = vosk-model-small-ca-0.4   large = нет в реестре",
        "  cn      small = vosk-model-small-cn-0.22   large = vosk-model-cn-0.22",
        "  cs      small = vosk-model-small-cs-0.4-rhasspy   large = нет в реестре",
        "  de      small = vosk-model-small-de-0.15   large = vosk-model-de-0.21",
        "  el-gr   small = нет в реестре   large = vosk-model-el-gr-0.7",
        "  en-in   small = vosk-model-small-en-in-0.4   large = vosk-model-en-in-0.5",
        "  en-us   small = vosk-model-small-en-us-0.15   large = vosk-model-en-us-0.22",
        "  eo      small = vosk-model-small-eo-0.42   large = нет в реестре",
        "  es      small = vosk-model-small-es-0.42   large = vosk-model-es-0.42",
        "  fa      small = vosk-model-small-fa-0.42   large = vosk-model-fa-0.42",
        "  fr      small = vosk-model-small-fr-0.22   large = vosk-model-fr-0.22",
        "  gu      small = vosk-model-small-gu-0.42   large = vosk-model-gu-0.42",
        "  hi      small = vosk-model-small-hi-0.22   large = vosk-model-hi-0.22",
        "  it      small = vosk-model-small-it-0.22   large = vosk-model-it-0.22",
        "  ja      small = vosk-model-small-ja-0.22   large = vosk-model-ja-0.22",
        "  ka      small = vosk-model-small-ka-0.42   large = vosk-model-ka-0.42",
        "  ko      small = vosk-model-small-ko-0.22   large = нет в реестре",
        "  ky      small = vosk-model-small-ky-0.42   large = vosk-model-ky-0.42",
        "  kz      small = vosk-model-small-kz-0.42   large = vosk-model-kz-0.42",
        "  nl      small = vosk-model-small-nl-0.22   large = vosk-model-nl-spraakherkenning-0.6",
        "  pl      small = vosk-model-small-pl-0.22   large = нет в реестре",
        "  pt      small = vosk-model-small-pt-0.3   large = vosk-model-pt-fb-v0.1.1-20220516_2113",
        "  ru      small = vosk-model-small-ru-0.22   large = vosk-model-ru-0.42",
        "  sv      small = vosk-model-small-sv-rhasspy-0.15   large = нет в реестре",
        "  te      small = vosk-model-small-te-0.42   large = нет в реестре",
        "  tg      small = vosk-model-small-tg-0.22   large = vosk-model-tg-0.22",
        "  tl-ph   small = нет в реестре   large = vosk-model-tl-ph-generic-0.6",
        "  tr      small = vosk-model-small-tr-0.3   large = нет в реестре",
        "  uk      small = vosk-model-small-uk-v3-nano   large = vosk-model-uk-v3",
        "  uz      small = vosk-model-small-uz-0.22   large = нет в реестре",
        "  vn      small = vosk-model-small-vn-0.4   large = vosk-model-vn-0.4",
        "",
        "Только один размер: ar, br, ca, cs, el-gr, eo, ko, pl, sv, te, tl-ph, tr, uz",
        "",
        "Установить: talvoria download --lang ar [--size small|large]",
    };
    // One heading, 33 languages, an empty line, the languages with a single size, an empty line
    // and the install hint: 1 + 33 + 4 = 38. The 13 codes in the single-size line are the 9
    // small-only and 4 large-only languages.
    ASSERT_EQ(expected.size(), 38u);
    std::string text;
    // Newlines go between the lines only, so the table must not end with one.
    for (size_t i = 0; i < expected.size(); ++i)
        text += (i ? "\n" : "") + expected[i];
    EXPECT_EQ(models::format_models_table(), text);
}

TEST_F(Models, FixedDirectories) {
    const fs::path home = testkit::home();
    EXPECT_EQ(models::DATA_ROOT(), home / ".talvoria");
    EXPECT_EQ(models::DATA_ROOT(), brand::app_home());
    EXPECT_EQ(models::DOWNLOAD_MODEL_DIR(), home / ".talvoria" / "models");
    EXPECT_EQ(models::DEFAULT_MODEL_DIR(), home / ".talvoria" / "models");
    EXPECT_EQ(models::DEFAULT_OUTPUT_DIR(), home / ".talvoria");
    // Nothing is created by working them out.
    EXPECT_FALSE(fs::exists(home / ".talvoria"));
}

// ---- Places and lookup -----------------------------------------------------------------

TEST_F(Models, PortableBuildHasOnePlace) {
    // With no installed build there is no directory beside the executable to look in, and an
    // absent directory argument means the download directory alone.
    EXPECT_FALSE(models::_install_dir());
    EXPECT_FALSE(models::bundled_model_dir());
    EXPECT_EQ(models::model_dirs(), Dirs{models::DOWNLOAD_MODEL_DIR()});
    EXPECT_EQ(models::_as_dirs(std::nullopt), Dirs{models::DOWNLOAD_MODEL_DIR()});
}

TEST_F(Models, InstalledBuildWithoutModelsDirectory) {
    const fs::path exe = install_into(false);
    EXPECT_EQ(models::_install_dir(), exe);
    // The bundled directory is still named when it does not exist, but model_dirs leaves it out of
    // the search.
    EXPECT_EQ(models::bundled_model_dir(), exe / "models");
    EXPECT_EQ(models::model_dirs(), Dirs{models::DOWNLOAD_MODEL_DIR()});
}

TEST_F(Models, InstalledBuildReadsItsOwnModelsFirst) {
    const fs::path exe = install_into(true);
    EXPECT_EQ(models::model_dirs(), (Dirs{exe / "models", models::DOWNLOAD_MODEL_DIR()}));
    EXPECT_EQ(models::_model_dir_to_read(), exe / "models");
    // The installer's copy outranks a downloaded one.
    fake_model(exe / "models", SMALL_RU);
    fake_model(models::DOWNLOAD_MODEL_DIR(), SMALL_RU);
    EXPECT_EQ(models::find_model(std::nullopt, "ru", "small"), exe / "models" / SMALL_RU);
}

TEST_F(Models, InstalledBuildThroughALink) {
    const fs::path real = make_temp_dir("real");
    const fs::path link = testkit::home() / "link";
    fs::create_directory_symlink(real, link);
    models::set_installed_build(true);
    models::_set_executable_dir_for_tests(link);
    // The link is resolved, so paths made from the installation's directory name the real place.
    EXPECT_EQ(models::_install_dir(), fs::canonical(real));
}

TEST_F(Models, LookupInOnePlace) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, SMALL_RU);
    fake_model(place, LARGE_RU);
    const Dirs dirs{place};
    EXPECT_EQ(models::find_model(dirs, "ru", std::nullopt), place / LARGE_RU);
    EXPECT_EQ(models::find_model(dirs, "ru", "small"), place / SMALL_RU);
    EXPECT_EQ(models::find_model(dirs, "RU", "large"), place / LARGE_RU);
    // A size that is not one of the two does not fail the lookup. It counts as no preference,
    // which means large first.
    for (const char* size : {"auto", "Small", ""})
        EXPECT_EQ(models::find_model(dirs, "ru", std::string(size)), place / LARGE_RU) << size;
    // "en" is not completed to a longer code, and "de" is a real language with nothing installed;
    // both end without a value and without an error.
    EXPECT_FALSE(models::find_model(dirs, "en", std::nullopt));
    EXPECT_FALSE(models::find_model(dirs, "de", std::nullopt));
}

TEST_F(Models, LookupNeedsAMarkerAndARegistryName) {
    const fs::path place = make_temp_dir("place");
    // Named like a registry archive but without the acoustic model.
    write_file(place / SMALL_RU / "conf/mfcc.conf", "x");
    EXPECT_FALSE(models::find_model(Dirs{place}, "ru", std::nullopt));
    // A complete model of no registry name: found with no language, never with one.
    fake_model(place, "vosk-model-custom-9");
    EXPECT_EQ(models::find_model(Dirs{place}, std::nullopt, std::nullopt),
              place / "vosk-model-custom-9");
    EXPECT_FALSE(models::find_model(Dirs{place}, "ru", std::nullopt));
    // Without "vosk-model" in its name nothing inside a place counts.
    const fs::path other = make_temp_dir("other");
    fake_model(other, "my-model");
    EXPECT_FALSE(models::find_model(Dirs{other}, std::nullopt, std::nullopt));
    // Punctuation models are never speech models.
    fake_model(other, "vosk-recasepunc-vosk-model-ru");
    EXPECT_FALSE(models::find_model(Dirs{other}, std::nullopt, std::nullopt));
    // Pointing at a model directory itself gives it back for any language and size.
    EXPECT_EQ(models::find_model(Dirs{other / "my-model"}, "ja", "large"), other / "my-model");
}

TEST_F(Models, LookupWithoutLanguagePrefersLargeThenGreatestName) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, SMALL_RU);
    fake_model(place, "vosk-model-small-uk-v3-nano");
    // With no language given, names are compared as text within a size: "small-uk" is greater than
    // "small-ru". Once large models are there they win over the small ones, and "en-us" beats "de"
    // among them.
    EXPECT_EQ(models::find_model(Dirs{place}, std::nullopt, std::nullopt),
              place / "vosk-model-small-uk-v3-nano");
    fake_model(place, "vosk-model-de-0.21");
    fake_model(place, "vosk-model-en-us-0.22");
    EXPECT_EQ(models::find_model(Dirs{place}, std::nullopt, std::nullopt),
              place / "vosk-model-en-us-0.22");
    EXPECT_EQ(models::find_model(Dirs{place}, std::nullopt, "small"),
              place / "vosk-model-small-uk-v3-nano");
}

TEST_F(Models, LookupAcrossPlaces) {
    const fs::path first = make_temp_dir("first");
    const fs::path second = make_temp_dir("second");
    fake_model(second, SMALL_RU);
    // A place that does not exist and one that is empty are both passed over, and the search goes
    // on to the next.
    EXPECT_EQ(models::find_model(Dirs{first / "missing", first, second}, "ru", std::nullopt),
              second / SMALL_RU);
    // An empty list means no places at all, whereas an absent one means the default places.
    EXPECT_FALSE(models::find_model(Dirs{}, "ru", std::nullopt));
    fake_model(models::DOWNLOAD_MODEL_DIR(), LARGE_RU);
    EXPECT_EQ(models::find_model(std::nullopt, "ru", std::nullopt),
              models::DOWNLOAD_MODEL_DIR() / LARGE_RU);
}

TEST_F(Models, LookupFailsOnAPlaceThatCannotBeListed) {
    const fs::path place = make_temp_dir("locked");
    const fs::path later = make_temp_dir("later");
    fake_model(later, SMALL_RU);
    fs::permissions(place, fs::perms::none);
    {
        // The throw must happen with ordinary rights, since root may list the directory in spite
        // of its permissions. The block ends before the permissions are restored, because only the
        // owner or root can do that.
        AsUser user;
        // A place that cannot be read stops the search with its error, though the model lies in
        // the next one. Passing over it silently would hide the locked directory and could report
        // a model as missing.
        EXPECT_THROW(models::find_model(Dirs{place, later}, "ru", std::nullopt),
                     fs::filesystem_error);
    }
    fs::permissions(place, fs::perms::owner_all);
    EXPECT_EQ(models::find_model(Dirs{place, later}, "ru", std::nullopt), later / SMALL_RU);
}

TEST_F(Models, ReadOnlyDirectoryAlsoSearchesTheDownloadDirectory) {
    const fs::path exe = install_into(true);
    const fs::path shelf = make_temp_dir("shelf");
    fake_model(models::DOWNLOAD_MODEL_DIR(), SMALL_RU);
    // Readable and enterable for everyone, writable for no one: the lookup can list the shelf, but
    // a download cannot land in it.
    fs::permissions(shelf, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    fs::permissions(exe / "models", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // Adds read and enter rights and takes none away. When the tests run as root, the home
    // directory belongs to root, and the ordinary account must be able to walk through each level
    // down to the model.
    const auto open_up = [](const fs::path& p) {
        fs::permissions(p,
                        fs::perms::group_exec | fs::perms::group_read | fs::perms::others_exec |
                            fs::perms::others_read,
                        fs::perm_options::add);
    };
    open_up(testkit::home().parent_path());
    open_up(testkit::home());
    for (const auto& e : fs::recursive_directory_iterator(testkit::home()))
        if (e.is_directory())
            open_up(e.path());
    {
        AsUser user;
        // As root the permission checks below would prove nothing, so the test stops here if the
        // switch did not work.
        ASSERT_NE(::geteuid(), 0u);
        EXPECT_FALSE(models::_can_receive_download(shelf));
        // A download asked for in an unwritable directory ends up in the download directory, so
        // the lookup adds that directory behind the one asked for. Without it the same model would
        // be fetched again on each call.
        EXPECT_EQ(models::_as_dirs(Dirs{shelf}), (Dirs{shelf, models::DOWNLOAD_MODEL_DIR()}));
        EXPECT_EQ(models::find_model(Dirs{shelf}, "ru", "small"),
                  models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
        // The installation's directory is read as it is.
        EXPECT_FALSE(models::_can_receive_download(exe / "models"));
        EXPECT_EQ(models::_as_dirs(Dirs{exe / "models"}), Dirs{exe / "models"});
        EXPECT_FALSE(models::find_model(Dirs{exe / "models"}, "ru", "small"));
    }
    fs::permissions(shelf, fs::perms::owner_all);
    fs::permissions(exe / "models", fs::perms::owner_all);
}

TEST_F(Models, IsInstalledIsExact) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, SMALL_RU);
    fake_model(place, "vosk-model-small-xx-1");
    EXPECT_TRUE(models::is_installed(Dirs{place}, "ru", "small"));
    EXPECT_FALSE(models::is_installed(Dirs{place}, "ru", "large"));
    // Without a size the answer is no, even with the small model present: here a size is never
    // chosen for the caller, unlike in find_model. A size the registry does not have, as for "ar"
    // here, is also just a no.
    EXPECT_FALSE(models::is_installed(Dirs{place}, "ru", std::nullopt));
    EXPECT_FALSE(models::is_installed(Dirs{place}, "ar", "small"));
    EXPECT_EQ(models::model_path("ru", "small", Dirs{place}), place / SMALL_RU);
}

TEST_F(Models, WritableModelDir) {
    const fs::path wanted = testkit::home() / "new" / "models";
    // The directory and its missing parents are made, and writing is tried out with a real file,
    // not read off the permissions.
    EXPECT_EQ(models::_writable_model_dir(wanted), wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
    EXPECT_TRUE(fs::is_empty(wanted)); // the probe file is gone again

    // Below a regular file nothing can be created: the data directory takes the download.
    write_file(testkit::home() / "plain", "x");
    EXPECT_EQ(models::_writable_model_dir(testkit::home() / "plain" / "models"),
              models::DOWNLOAD_MODEL_DIR());
    EXPECT_TRUE(fs::is_directory(models::DOWNLOAD_MODEL_DIR()));
}

TEST_F(Models, WritableModelDirFailsWhenTheDataDirectoryCannotBeWritten) {
    write_file(models::DATA_ROOT(), "not a directory");
    // The data directory's place is taken by a regular file, so the directory below it cannot be
    // created, and here the wanted directory is the fallback itself.
    EXPECT_THROW(models::_writable_model_dir(models::DOWNLOAD_MODEL_DIR()), fs::filesystem_error);
    // The fallback cannot be made either: its error comes through.
    EXPECT_THROW(models::_writable_model_dir(models::DATA_ROOT() / "sub"), fs::filesystem_error);
}

// ---- Installed models ------------------------------------------------------------------

TEST_F(Models, ValidateModelDir) {
    const fs::path dir = make_temp_dir("v");
    const std::vector<std::string> all = {"am/final.mdl", "conf/mfcc.conf",
                                          "graph/phones/word_boundary.int", "graph/*.fst"};
    // The missing parts come back in this fixed order, which also fixes their order in the error
    // message. A directory that does not exist gives the full list, the same as an empty one, and
    // no exception.
    EXPECT_EQ(models::validate_model_dir(dir), all);
    EXPECT_EQ(models::validate_model_dir(dir / "missing"), all);

    const fs::path modern = fake_model(dir, "modern");
    EXPECT_TRUE(models::validate_model_dir(modern).empty());
    // The file is still there with its contents; only the ending decides whether it counts as a
    // graph.
    fs::rename(modern / "graph/HCLG.fst", modern / "graph/HCLG.txt");
    EXPECT_EQ(models::validate_model_dir(modern), std::vector<std::string>{"graph/*.fst"});

    // In the old layout the same four files lie directly in the model's root.
    const fs::path flat = dir / "flat";
    for (const char* f : {"final.mdl", "mfcc.conf", "word_boundary.int", "Gr.fst"})
        write_file(flat / f, "x");
    EXPECT_TRUE(models::validate_model_dir(flat).empty());

    // Each part is looked for in both layouts on its own, so a model may mix them: here two parts
    // are in subdirectories and two in the root.
    const fs::path mixed = dir / "mixed";
    for (const char* f :
         {"am/final.mdl", "mfcc.conf", "graph/phones/word_boundary.int", "HCLr.fst"})
        write_file(mixed / f, "x");
    EXPECT_TRUE(models::validate_model_dir(mixed).empty());

    const fs::path no_conf = fake_model(dir, "no-conf");
    fs::remove(no_conf / "conf/mfcc.conf");
    EXPECT_EQ(models::validate_model_dir(no_conf), std::vector<std::string>{"conf/mfcc.conf"});
}

TEST_F(Models, WildcardMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // A star also matches nothing, as ".fst" shows, and the pattern must cover the whole name, so
    // ".fst.bak" fails. Letter case counts. The question mark takes one character, not one byte:
    // the Cyrillic letter is two bytes in UTF-8. A bracket that is never closed stands for itself.
    for (const Case& c : std::vector<Case>{{"*.fst", "HCLG.fst", true},
                                           {"*.fst", ".fst", true},
                                           {"*.fst", "HCLG.fst.bak", false},
                                           {"*.fst", "HCLG.FST", false},
                                           {"?.fst", "ж.fst", true},
                                           {"[Hh]*", "hclg", true},
                                           {"[!H]*", "HCLG", false},
                                           {"[a-c]x", "bx", true},
                                           {"[", "[", true}}) {
        EXPECT_EQ(models::_wildcard_match(c.pattern, c.name), c.match)
            << c.pattern << " " << c.name;
    }
}

TEST_F(Models, DirectorySizeInWholeMebibytes) {
    const fs::path dir = make_temp_dir("size");
    // One byte short of a mebibyte: the size is rounded down to 0. The single byte in the hidden
    // file of a subdirectory completes it, so the next result is 1.
    write_file(dir / "a.bin", std::string(1048575, 'a'));
    EXPECT_EQ(models::dir_size_mb(dir), 0);
    write_file(dir / "sub/.hidden", "b");
    EXPECT_EQ(models::dir_size_mb(dir), 1);
    // A link to a file counts with its target; a dangling one adds nothing; a linked
    // directory is not entered.
    fs::create_symlink(dir / "a.bin", dir / "again");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const fs::path outside = make_temp_dir("outside");
    // Three mebibytes are enough to show in the result: if the linked directory were entered, the
    // total below would be 4 and not 1.
    write_file(outside / "big.bin", std::string(3 * 1048576, 'c'));
    fs::create_directory_symlink(outside, dir / "linked");
    // 1 MiB of files plus 1 MiB less one byte through the link: still 1.
    EXPECT_EQ(models::dir_size_mb(dir), 1);
    EXPECT_EQ(models::dir_size_mb(dir / "missing"), 0);
    EXPECT_EQ(models::dir_size_mb(dir / "a.bin"), 0);
}

TEST_F(Models, FreeSpaceOfAPathNotYetMade) {
    const fs::path base = make_temp_dir("free");
    const std::int64_t expected = static_cast<std::int64_t>(fs::space(base).available / 1048576);
    // Neither directory exists, so the figure has to come from the file system in which they would
    // be made.
    const std::int64_t got = models::free_space_mb(base / "not" / "yet");
    EXPECT_GT(got, 0);
    // Other processes may write between the two readings, hence the wide margin of 1024 MiB.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 1024.0);
}

TEST_F(Models, InstalledLanguagesAndRows) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, "vosk-model-small-en-us-0.15");
    const fs::path small = fake_model(place, SMALL_RU);
    const fs::path large = fake_model(place, LARGE_RU);
    // With the 19 bytes of the fake model this is just over 2 MiB, which rounds down to 2; the
    // large model gives 3 in the same way.
    write_file(small / "extra.bin", std::string(2 * 1048576, 's'));
    write_file(large / "extra.bin", std::string(3 * 1048576, 'l'));
    write_file(place / "vosk-model-small-de-0.15" / "conf/mfcc.conf", "no marker");

    // Registry order, in which ru comes before en-us. The German directory has no acoustic model
    // and is left out in spite of its registry name.
    EXPECT_EQ(models::installed_langs(Dirs{place}), (std::vector<std::string>{"ru", "en-us"}));
    const auto rows = models::list_installed(Dirs{place});
    ASSERT_EQ(rows.size(), 33u);
    std::vector<std::string> codes;
    for (const auto& r : rows)
        codes.push_back(r.lang);
    EXPECT_EQ(codes, models::known_langs());
    // Each registry language has a row, installed or not, so the search finds one for a known
    // code. It must not be called with another code, as the end iterator would be dereferenced.
    const auto row_of = [&](const std::string& lang) {
        return *std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.lang == lang; });
    };
    const auto ru = row_of("ru");
    EXPECT_EQ(ru.small, SMALL_RU);
    EXPECT_EQ(ru.large, LARGE_RU);
    // With both sizes installed, `path` names the large one, as a lookup without a size does,
    // while `size_mb` is the sum: 2 + 3 = 5.
    EXPECT_EQ(ru.path, place / LARGE_RU);
    EXPECT_EQ(ru.paths.at("small"), place / SMALL_RU);
    EXPECT_EQ(ru.sizes_mb.at("small"), 2);
    EXPECT_EQ(ru.sizes_mb.at("large"), 3);
    EXPECT_EQ(ru.size_mb, 5);
    const auto de = row_of("de");
    EXPECT_FALSE(de.small);
    EXPECT_FALSE(de.path);
    EXPECT_EQ(de.sizes_mb.at("small"), 0);
    const auto pl = row_of("pl");
    EXPECT_FALSE(pl.large);
    // Both sizes have a key in the map even for a language whose registry entry lacks one, so
    // callers can use at() for either.
    EXPECT_EQ(pl.paths.size(), 2u);
    EXPECT_EQ(pl.sizes_mb.at("large"), 0);

    EXPECT_EQ(models::installed_size_mb(Dirs{place}, "ru", "small"), 2);
    // No size means the model that a lookup would choose, the large one with 3 MiB, and not the
    // sum of both.
    EXPECT_EQ(models::installed_size_mb(Dirs{place}, "ru", std::nullopt), 3);
    EXPECT_EQ(models::installed_size_mb(Dirs{place}, "de", std::nullopt), 0);
    // A model directory itself holds no models inside it, but is measured as the model.
    EXPECT_TRUE(models::installed_langs(Dirs{small}).empty());
    for (const auto& r : models::list_installed(Dirs{small}))
        EXPECT_FALSE(r.path) << r.lang;
    // The path is itself a model directory, which the lookup returns for any language and size. So
    // French large is answered with the 2 MiB of this Russian small model.
    EXPECT_EQ(models::installed_size_mb(Dirs{small}, "fr", "large"), 2);
}

TEST_F(Models, NothingInstalled) {
    EXPECT_TRUE(models::installed_langs().empty());
    const auto rows = models::list_installed();
    ASSERT_EQ(rows.size(), 33u);
    for (const auto& r : rows) {
        EXPECT_FALSE(r.path);
        EXPECT_EQ(r.size_mb, 0);
    }
    // With no copy installed there is no size to give, and the answer is no value, not zero.
    EXPECT_FALSE(models::archive_size_mb("ru", "small"));
}

TEST_F(Models, SameModelInBothPlacesIsReportedOnce) {
    const fs::path exe = install_into(true);
    write_file(fake_model(exe / "models", SMALL_RU) / "big", std::string(1048576, 'i'));
    write_file(fake_model(models::DOWNLOAD_MODEL_DIR(), SMALL_RU) / "big",
               std::string(4 * 1048576, 'd'));
    const auto rows = models::list_installed();
    const auto ru = *std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.lang == "ru"; });
    EXPECT_EQ(ru.path, exe / "models" / SMALL_RU);
    // The bundled copy has 1 MiB and the downloaded one 4. The result is 1 because the first place
    // wins; it would be 5 if both were added up.
    EXPECT_EQ(ru.size_mb, 1);
    EXPECT_EQ(models::archive_size_mb("ru", "small"), 1);
    EXPECT_EQ(models::installed_langs(), std::vector<std::string>{"ru"});
}

TEST_F(Models, DeleteModelRefusesAModelsDirectory) {
    const fs::path root = models::DOWNLOAD_MODEL_DIR();
    fake_model(root, SMALL_RU);
    fs::create_directory_symlink(root, testkit::home() / "models-link");
    // Four spellings of one directory: plain, through "..", through a link and relative to the
    // working directory. The refusal must compare where the paths lead; comparing their text would
    // miss the last three and delete all models.
    for (const fs::path& spelled : {root, root / SMALL_RU / "..", testkit::home() / "models-link",
                                    fs::relative(root, fs::current_path())}) {
        try {
            models::delete_model(spelled);
            ADD_FAILURE() << "no error for " << spelled;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Нельзя удалить корневой каталог моделей");
        }
    }
    EXPECT_TRUE(fs::exists(root / SMALL_RU / "am/final.mdl"));
}

TEST_F(Models, DeleteModelRefusesADirectoryThatIsNoModel) {
    const fs::path dir = make_temp_dir("nomodel");
    write_file(dir / "conf/mfcc.conf", "x");
    try {
        // The doubled slash and the dot at the end are gone from the message, so the path is
        // normalised before it is checked and shown.
        models::delete_model(fs::path(dir.string() + "//./"));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Это не каталог модели: " + dir.string());
    }
    EXPECT_TRUE(fs::exists(dir / "conf/mfcc.conf"));
}

TEST_F(Models, DeleteModelRemovesTheTreeAndReturnsItsSize) {
    const fs::path place = make_temp_dir("place");
    const fs::path model = fake_model(place, SMALL_RU);
    write_file(model / "big", std::string(2 * 1048576, 'x'));
    const fs::path outside = make_temp_dir("kept");
    write_file(outside / "keep.txt", "stay");
    // A link inside the model that leads out of it. Deleting must remove the link and not follow
    // it, or the file kept outside would be lost.
    fs::create_directory_symlink(outside, model / "graph" / "linked");
    // Measured before the deletion, as there is nothing left to measure after it. delete_model has
    // to do the same to return the size.
    const std::int64_t before = models::dir_size_mb(model);
    EXPECT_EQ(models::delete_model(model), before);
    EXPECT_FALSE(fs::exists(model));
    EXPECT_EQ(read_file(outside / "keep.txt"), "stay");
}

// ---- Download --------------------------------------------------------------------------

namespace {

// The server is a member, so it exists before SetUp asks it for its address and certificate. Each
// test sets its own routes; `archive` is a good small model ready to be served. The two variables
// are held by pointer so that TearDown can restore them before the base class resets the module.
class Download : public Models {
protected:
    void SetUp() override {
        Models::SetUp();
        _host = std::make_unique<ScopedEnv>(models::MODEL_HOST_ENV, server.url(""));
        // The client checks the server's certificate against this file. Without it the connection
        // fails, as CertificateIsVerified shows.
        _ca = std::make_unique<ScopedEnv>(models::CA_BUNDLE_ENV, server.ca_file().string());
        const fs::path src = make_temp_dir("src");
        fake_model(src, SMALL_RU);
        archive = zip_model(src / SMALL_RU, SMALL_RU);
    }
    void TearDown() override {
        _ca.reset();
        _host.reset();
        Models::TearDown();
    }

    std::string url() const { return server.url(SMALL_RU_PATH); }
    size_t requests_for(const std::string& path) const {
        const auto reqs = server.requests();
        return static_cast<size_t>(
            std::count_if(reqs.begin(), reqs.end(), [&](auto& r) { return r.path == path; }));
    }
    // Everything in dir except the finished model directory, such as a partial download or a work
    // folder. A directory that was never made counts as having none.
    std::vector<fs::path> leftovers(const fs::path& dir) const {
        std::vector<fs::path> out;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename() != SMALL_RU)
                    out.push_back(e.path());
        return out;
    }

    testkit::HttpsServer server;
    std::string archive;

private:
    std::unique_ptr<ScopedEnv> _host, _ca;
};

} // namespace

TEST_F(Download, FetchesUnpacksAndReportsProgress) {
    server.route(SMALL_RU_PATH, ok(archive));
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    ConsoleCapture out;
    const fs::path got =
        models::download_model("ru", "small", std::nullopt,
                               [&](std::int64_t r, std::int64_t t) { calls.emplace_back(r, t); });
    const fs::path expected = models::DOWNLOAD_MODEL_DIR() / SMALL_RU;
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(models::validate_model_dir(got).empty());
    ASSERT_FALSE(calls.empty());
    const auto size = static_cast<std::int64_t>(archive.size());
    // The last report must have received and total equal to the archive's length, so a progress
    // bar ends full.
    EXPECT_EQ(calls.back().first, size);
    EXPECT_EQ(calls.back().second, size);
    EXPECT_TRUE(leftovers(models::DOWNLOAD_MODEL_DIR()).empty());
    EXPECT_EQ(out.out(),
              "Скачиваю: " + url() + "\nРаспаковка...\nМодель готова: " + expected.string() + "\n");
    // Nothing of the program's own goes with the request.
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
}

TEST_F(Download, ConsolePercentageWithoutCallback) {
    server.route(SMALL_RU_PATH, ok(archive));
    ConsoleCapture out;
    models::download_model("ru");
    // The archive is far smaller than one mebibyte, so it arrives as a single chunk: one
    // percentage, already at 100, and 0 megabytes after rounding down.
    EXPECT_EQ(out.out(), "Скачиваю: " + url() +
                             "\n\r  100%  (0 МБ)\nРаспаковка...\nМодель готова: " +
                             (models::DOWNLOAD_MODEL_DIR() / SMALL_RU).string() + "\n");
}

TEST_F(Download, PercentageLineIsRewrittenPerWholePercent) {
    const fs::path src = make_temp_dir("big");
    fake_model(src, SMALL_RU);
    const std::string big = zip_model(
        src / SMALL_RU, SMALL_RU, {{std::string(SMALL_RU) + "/graph/big.bin", noise(3 * 1048576)}});
    server.route(SMALL_RU_PATH, ok(big));
    ConsoleCapture out;
    models::download_model("ru");
    const std::string text = out.out();
    // Chunks of one mebibyte: 33 %, 66 %, 99 %, then 100 % with the rest.
    const int first = static_cast<int>(1048576LL * 100 / static_cast<long long>(big.size()));
    char line[64];
    std::snprintf(line, sizeof line, "\r  %3d%%  (1 МБ)", first);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("\r  100%  (3 МБ)\n"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "\r"), 4);
}

TEST_F(Download, AlreadyInstalledMakesNoRequest) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, SMALL_RU);
    ConsoleCapture out;
    // No route is set, so an unwanted request would fail as well as show up in the server's list.
    EXPECT_EQ(models::download_model("ru", "small", Dirs{place}), place / SMALL_RU);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(out.out(), "Модель уже установлена: " + (place / SMALL_RU).string() + "\n");
}

TEST_F(Download, OtherSizeInstalledDownloadsNextToIt) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, LARGE_RU);
    server.route(SMALL_RU_PATH, ok(archive));
    ConsoleCapture out;
    // The large model would satisfy a lookup without a size, but not a download that names the
    // small one.
    EXPECT_EQ(models::download_model("ru", "small", Dirs{place}), place / SMALL_RU);
    EXPECT_TRUE(fs::exists(place / LARGE_RU));
    EXPECT_EQ(requests_for(SMALL_RU_PATH), 1u);
}

TEST_F(Download, UnknownLanguageFailsBeforeTheNetwork) {
    ConsoleCapture out;
    EXPECT_THROW(models::download_model("xx"), models::ModelNotAvailableError);
    EXPECT_THROW(models::download_model("ar", "small"), models::ModelNotAvailableError);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, ShortBodyIsRetriedAndReported) {
    testkit::HttpResponse cut = ok(archive);
    // The body ends after 100 bytes although the full length was announced. The loss shows only
    // when the received bytes are compared with that length.
    cut.cut_after = 100;
    server.route(SMALL_RU_PATH, cut);
    ConsoleCapture out;
    const std::string loss =
        "скачано 100 байт, ожидалось " + std::to_string(archive.size()) + " — обрыв";
    EXPECT_EQ(stop_message([&] { models::download_model("ru"); }),
              "Не удалось скачать модель: " + loss);
    const std::string text = out.out();
    // Three attempts start, but only the first two failures announce a retry. The third ends in
    // the stop request, which is why "3/3" must not appear.
    EXPECT_EQ(count_of(text, "Скачиваю: " + url() + "\n"), 3);
    EXPECT_NE(text.find("  не получилось (" + loss + "), попытка 1/3…\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  не получилось (" + loss + "), попытка 2/3…\n"), std::string::npos);
    EXPECT_EQ(text.find("попытка 3/3"), std::string::npos);
    EXPECT_TRUE(leftovers(models::DOWNLOAD_MODEL_DIR()).empty());
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

TEST_F(Download, NotFoundIsTriedThreeTimes) {
    ConsoleCapture out;
    // No route is set, so the server answers 404. That answer is tried again like a broken
    // connection: three requests, with a retry line after the first two.
    const std::string message = stop_message([&] { models::download_model("ru"); });
    EXPECT_EQ(message.rfind("Не удалось скачать модель: ", 0), 0u) << message;
    EXPECT_NE(message.find("404"), std::string::npos) << message;
    EXPECT_EQ(requests_for(SMALL_RU_PATH), 3u);
    EXPECT_EQ(count_of(out.out(), "Скачиваю: " + url() + "\n"), 3);
    EXPECT_EQ(count_of(out.out(), "  не получилось ("), 2);
    EXPECT_TRUE(leftovers(models::DOWNLOAD_MODEL_DIR()).empty());
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

TEST_F(Download, EmptyBodyFails) {
    server.route(SMALL_RU_PATH, ok(""));
    ConsoleCapture out;
    EXPECT_EQ(stop_message([&] { models::download_model("ru"); }),
              "Не удалось скачать модель: пустой ответ сервера");
    const std::string text = out.out();
    // The second line feed closes the percentage line, which is ended even when nothing was
    // received and no percentage was shown.
    EXPECT_EQ(count_of(text, "Скачиваю: " + url() + "\n\n"), 3) << text;
    EXPECT_EQ(count_of(text, "  не получилось (пустой ответ сервера), попытка 1/3…\n"), 1);
    EXPECT_EQ(count_of(text, "  не получилось (пустой ответ сервера), попытка 2/3…\n"), 1);
    EXPECT_EQ(text.find("попытка 3/3"), std::string::npos);
    EXPECT_TRUE(leftovers(models::DOWNLOAD_MODEL_DIR()).empty());
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

TEST_F(Download, SecondAttemptSucceeds) {
    testkit::HttpResponse failing;
    failing.status = 503;
    failing.body = "busy";
    // Answers are given in turn: the first request gets the 503, the second the archive. A success
    // must end the retries, hence exactly two requests.
    server.route_sequence(SMALL_RU_PATH, {failing, ok(archive)});
    ConsoleCapture out;
    EXPECT_EQ(models::download_model("ru"), models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
    EXPECT_EQ(count_of(out.out(), "), попытка 1/3…\n"), 1);
    EXPECT_EQ(requests_for(SMALL_RU_PATH), 2u);
}

TEST_F(Download, ContentCodingHidesTheTotal) {
    // The announced length now counts compressed bytes, while progress counts the bytes after
    // decoding. The two cannot be compared, so the total is reported as 0 for unknown, and the
    // received count ends at the size of the plain archive.
    testkit::HttpResponse r = ok(gzip(archive));
    r.headers = {{"Content-Encoding", "gzip"}};
    server.route(SMALL_RU_PATH, r);
    std::vector<std::int64_t> totals;
    std::int64_t last = 0;
    ConsoleCapture out;
    models::download_model("ru", "small", std::nullopt, [&](std::int64_t got, std::int64_t total) {
        totals.push_back(total);
        last = got;
    });
    ASSERT_FALSE(totals.empty());
    EXPECT_TRUE(std::all_of(totals.begin(), totals.end(), [](auto t) { return t == 0; }));
    EXPECT_EQ(last, static_cast<std::int64_t>(archive.size()));
    EXPECT_TRUE(models::validate_model_dir(models::DOWNLOAD_MODEL_DIR() / SMALL_RU).empty());

    // Without a callback no percentage is shown, only the line feed.
    fs::remove_all(models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
    ConsoleCapture quiet;
    models::download_model("ru");
    EXPECT_EQ(quiet.out().find('\r'), std::string::npos);
    EXPECT_NE(quiet.out().find(url() + "\n\nРаспаковка...\n"), std::string::npos) << quiet.out();
}

TEST_F(Download, StopFlagEndsTheDownloadAtTheNextChunk) {
    const fs::path src = make_temp_dir("big");
    fake_model(src, SMALL_RU);
    const std::string big =
        zip_model(src / SMALL_RU, SMALL_RU,
                  {{std::string(SMALL_RU) + "/graph/big.bin", noise(5 * 1048576 / 2)}});
    server.route(SMALL_RU_PATH, ok(big));
    models::StopFlag stop{false};
    std::vector<std::int64_t> seen;
    ConsoleCapture out;
    EXPECT_THROW(models::download_model(
                     "ru", "small", std::nullopt,
                     [&](std::int64_t got, std::int64_t) {
                         seen.push_back(got);
                         // Set from within the report of the first chunk. The flag has to be read
                         // before the second chunk is reported, so just one value of 1048576 is
                         // seen.
                         stop = true;
                     },
                     &stop),
                 models::DownloadCancelled);
    EXPECT_EQ(seen, std::vector<std::int64_t>{1048576});
    EXPECT_EQ(count_of(out.out(), "Скачиваю: "), 1);
    // A cancelled download is not a failed attempt: it is not retried and prints no failure line,
    // and the partial file is removed all the same.
    EXPECT_EQ(out.out().find("не получилось"), std::string::npos);
    EXPECT_TRUE(leftovers(models::DOWNLOAD_MODEL_DIR()).empty());
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

TEST_F(Download, CancelledMessageIsEmpty) {
    EXPECT_STREQ(models::DownloadCancelled().what(), "");
}

TEST_F(Download, CertificateIsVerified) {
    server.route(SMALL_RU_PATH, ok(archive));
    // Hides the fixture's certificate file for this test, and the fixture's value is back when it
    // goes out of scope.
    ScopedEnv no_ca(models::CA_BUNDLE_ENV, std::nullopt);
    ConsoleCapture out;
    const std::string message = stop_message([&] { models::download_model("ru"); });
    EXPECT_EQ(message.rfind("Не удалось скачать модель: ", 0), 0u);
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

TEST_F(Download, RedirectToPlainHttpIsRefused) {
    testkit::HttpResponse moved;
    moved.status = 302;
    moved.headers = {
        {"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/plain.zip"}};
    server.route(SMALL_RU_PATH, moved);
    server.route("/plain.zip", ok(archive));
    ConsoleCapture out;
    stop_message([&] { models::download_model("ru"); });
    EXPECT_EQ(requests_for("/plain.zip"), 0u);
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

TEST_F(Download, RedirectWithinHttpsIsFollowed) {
    testkit::HttpResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", server.url("/mirror.zip")}};
    server.route(SMALL_RU_PATH, moved);
    server.route("/mirror.zip", ok(archive));
    ConsoleCapture out;
    // The directory is named after the registry entry and not after the last address, which ends
    // in "mirror.zip".
    EXPECT_EQ(models::download_model("ru"), models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
}

TEST_F(Download, UnwritableTargetFallsBackAndIsFoundLater) {
    write_file(testkit::home() / "plain", "x");
    const Dirs asked{testkit::home() / "plain" / "models"};
    server.route(SMALL_RU_PATH, ok(archive));
    ConsoleCapture out;
    const fs::path got = models::download_model("ru", "small", asked);
    EXPECT_EQ(got, models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
    // The next lookup through the same argument finds it, so it is not fetched again.
    EXPECT_EQ(models::find_model(asked, "ru", "small"), got);
    EXPECT_EQ(models::download_model("ru", "small", asked), got);
    // Two download calls, one request: the second call found the model in the download directory,
    // through the same unwritable argument.
    EXPECT_EQ(requests_for(SMALL_RU_PATH), 1u);
    // A writable directory is searched alone.
    EXPECT_EQ(models::_as_dirs(Dirs{testkit::home()}), Dirs{testkit::home()});
}

TEST_F(Download, HostileArchiveIsRefusedAndNothingStays) {
    const fs::path src = make_temp_dir("src2");
    fake_model(src, SMALL_RU);
    server.route(SMALL_RU_PATH, ok(zip_model(src / SMALL_RU, SMALL_RU, {{"../escape.txt", "x"}})));
    const fs::path target = make_temp_dir("target");
    ConsoleCapture out;
    EXPECT_EQ(stop_message([&] { models::download_model("ru", "small", Dirs{target}); }),
              "Небезопасный путь в архиве модели: ../escape.txt");
    // The good files stood in front of the bad entry in the archive, and still none of them
    // remains: an archive is taken whole or not at all.
    EXPECT_TRUE(fs::is_empty(target)) << leftovers(target).size();
    EXPECT_FALSE(fs::exists(target.parent_path() / "escape.txt"));
}

// Hostile archives through the whole download: each stops the request with the unpacking's
// message, and neither the models directory nor anything outside it receives a file.
TEST_F(Download, HostileArchivesWriteNothingAnywhere) {
    const fs::path src = make_temp_dir("src2");
    const fs::path model = fake_model(src, SMALL_RU);
    const std::string top = SMALL_RU;
    const fs::path outside = make_temp_dir("outside");
    write_file(outside / "keep.txt", "stay");
    const std::string unsafe = "Небезопасный путь в архиве модели: ";
    // The length is given by hand because a literal would end at its NUL byte: 5 characters, the
    // NUL, then 20 more. Read as a C text the name is a plain file inside the model; the climbing
    // part is behind the NUL, so the check has to look at all 26 bytes.
    const std::string nul_name = top + std::string("/am/x\0/../../../escape.txt", 26);
    std::vector<RawEntry> raw;
    for (const char* f :
         {"am/final.mdl", "conf/mfcc.conf", "graph/phones/word_boundary.int", "graph/HCLG.fst"})
        raw.push_back({top + "/" + f, read_file(model / f)});
    std::vector<RawEntry> with_nul = raw;
    with_nul.push_back({nul_name, "x"});
    std::vector<RawEntry> lying = raw;
    // Declares 1000 bytes but holds 3000. A stored entry must have both sizes equal, so the
    // archive counts as damaged and not as an unsafe path.
    lying.push_back({top + "/graph/more.fst", std::string(3000, 'z'), 1000});

    // Backslashes, the drive letter and the device name "con" mean something only on Windows, yet
    // the names are refused here too. Each message quotes the name as it stands in the archive,
    // before any rewriting.
    const struct {
        const char* what;
        std::string archive;
        std::string message; // exact, or the prefix of a damaged archive's
    } cases[] = {
        {"parent", zip_model(model, top, {{"../escape.txt", "x"}}), unsafe + "../escape.txt"},
        {"parent with backslashes", zip_model(model, top, {{"..\\..\\escape.txt", "x"}}),
         unsafe + "..\\..\\escape.txt"},
        {"absolute", zip_model(model, top, {{(outside / "abs.txt").string(), "x"}}),
         unsafe + (outside / "abs.txt").string()},
        {"drive letter", zip_model(model, top, {{"C:escape.txt", "x"}}), unsafe + "C:escape.txt"},
        {"reserved name", zip_model(model, top, {{top + "/graph/con.fst", "x"}}),
         unsafe + top + "/graph/con.fst"},
        // The message is a C text: it shows the name up to its NUL byte.
        {"name with a NUL byte", raw_zip(with_nul), unsafe + top + "/am/x"},
        {"size that lies", raw_zip(lying), "Архив модели повреждён: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = make_temp_dir("target");
        server.route(SMALL_RU_PATH, ok(c.archive));
        ConsoleCapture out;
        const std::string message =
            stop_message([&] { models::download_model("ru", "small", Dirs{target}); });
        // The text behind the colon describes the damage in detail, so only the beginning is fixed
        // for such a row.
        if (c.message.ends_with(": "))
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        else
            EXPECT_EQ(message, c.message);
        EXPECT_TRUE(fs::is_empty(target)) << leftovers(target).size();
        EXPECT_FALSE(fs::exists(target.parent_path() / "escape.txt"));
        // The row with backslashes climbs two levels, so the file is looked for one directory
        // higher as well.
        EXPECT_FALSE(fs::exists(target.parent_path().parent_path() / "escape.txt"));
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(outside))
            kept.push_back(e.path().filename());
        EXPECT_EQ(kept, std::vector<fs::path>{"keep.txt"});
    }
}

// A model directory that is a link out of the models directory is replaced, never written
// through.
TEST_F(Download, LinkedModelDirectoryIsNeverWrittenThrough) {
    const fs::path outside = make_temp_dir("outside");
    write_file(outside / "keep.txt", "stay");
    const fs::path target = make_temp_dir("target");
    // The directory behind the link has no acoustic model, so it does not count as installed and
    // the download goes ahead, with the link standing where the model has to go.
    fs::create_directory_symlink(outside, target / SMALL_RU);
    server.route(SMALL_RU_PATH, ok(archive));
    ConsoleCapture out;
    EXPECT_EQ(models::download_model("ru", "small", Dirs{target}), target / SMALL_RU);
    EXPECT_FALSE(fs::is_symlink(target / SMALL_RU));
    EXPECT_TRUE(models::validate_model_dir(target / SMALL_RU).empty());
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(outside))
        kept.push_back(e.path().filename());
    EXPECT_EQ(kept, std::vector<fs::path>{"keep.txt"});
    EXPECT_EQ(read_file(outside / "keep.txt"), "stay");
}

TEST_F(Download, EntriesOutsideTheModelNeverReachTheModelsDirectory) {
    const fs::path src = make_temp_dir("src2");
    fake_model(src, SMALL_RU);
    // The stray file has a harmless path, so the archive is accepted, but it lies beside the
    // model's folder. Only that folder is carried over into the models directory.
    server.route(SMALL_RU_PATH, ok(zip_model(src / SMALL_RU, SMALL_RU, {{"stray.txt", "x"}})));
    const fs::path target = make_temp_dir("target");
    ConsoleCapture out;
    models::download_model("ru", "small", Dirs{target});
    EXPECT_EQ(leftovers(target), std::vector<fs::path>{});
    EXPECT_TRUE(models::validate_model_dir(target / SMALL_RU).empty());
}

TEST_F(Download, ArchivePromisingMoreThanEightGibibytesIsRefused) {
    const fs::path src = make_temp_dir("src2");
    const fs::path model = fake_model(src, SMALL_RU);
    std::vector<RawEntry> entries;
    for (const char* f :
         {"am/final.mdl", "conf/mfcc.conf", "graph/phones/word_boundary.int", "graph/HCLG.fst"})
        entries.push_back({std::string(SMALL_RU) + "/" + f, read_file(model / f)});
    {
        // The hand-made archive is a sound one as long as it tells the truth.
        const fs::path zip = make_temp_dir("raw") / "ok.zip";
        write_file(zip, raw_zip(entries));
        const fs::path out = make_temp_dir("rawout");
        zipnames::ZipReader reader(zip);
        // Four files are unpacked, so a refusal further down is due to the added entry and not to
        // the way the archive was written.
        EXPECT_EQ(zipnames::extract_members(reader, out, models::MAX_UNPACKED_BYTES).first, 4);
    }
    // 9 GiB is 9663676416, more than the limit of 8589934592, with four bytes of real data. The
    // refusal rests on the declared size, so nothing of that size is written. The ull suffix is
    // needed, as the shift would overflow an int.
    entries.push_back({std::string(SMALL_RU) + "/graph/huge.fst", "tiny", 9ull << 30});
    server.route(SMALL_RU_PATH, ok(raw_zip(entries)));
    const fs::path target = make_temp_dir("target");
    ConsoleCapture out;
    EXPECT_EQ(stop_message([&] { models::download_model("ru", "small", Dirs{target}); }),
              "Небезопасный путь в архиве модели: архив обещает больше, чем 8589934592 байт: " +
                  std::string(SMALL_RU) + "/graph/huge.fst");
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Download, DamagedArchiveIsRefused) {
    server.route(SMALL_RU_PATH, ok(std::string(5000, 'j')));
    const fs::path target = make_temp_dir("target");
    ConsoleCapture out;
    // The bytes arrive in full, so the download itself succeeds; the failure comes from opening
    // them as an archive.
    const std::string message =
        stop_message([&] { models::download_model("ru", "small", Dirs{target}); });
    EXPECT_EQ(message.rfind("Архив модели повреждён: ", 0), 0u) << message;
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Download, IncompleteModelIsRemoved) {
    const fs::path src = make_temp_dir("src2");
    fake_model(src, SMALL_RU);
    // Packs the model without its conf/mfcc.conf. The archive is sound and its paths are fine, so
    // only the check of the unpacked model can notice.
    server.route(SMALL_RU_PATH, ok(zip_model(src / SMALL_RU, SMALL_RU, {}, {"conf/mfcc.conf"})));
    const fs::path target = make_temp_dir("target");
    ConsoleCapture out;
    EXPECT_EQ(stop_message([&] { models::download_model("ru", "small", Dirs{target}); }),
              "Модель распаковалась не полностью, недостают: conf/mfcc.conf (в старой раскладке "
              "VOSK те же файлы "
              "лежат в корне модели: final.mdl, mfcc.conf, word_boundary.int, *.fst)");
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Download, ExtractVerifiedReplacesABrokenCopy) {
    const fs::path target = make_temp_dir("target");
    // The old directory is replaced as a whole. Unpacking over it would leave files of the earlier
    // copy among the new ones.
    write_file(target / SMALL_RU / "leftover.txt", "old");
    const fs::path zip = make_temp_dir("z") / "m.zip";
    write_file(zip, archive);
    ConsoleCapture out;
    models::_extract_verified(zip, target, SMALL_RU);
    EXPECT_FALSE(fs::exists(target / SMALL_RU / "leftover.txt"));
    EXPECT_TRUE(models::validate_model_dir(target / SMALL_RU).empty());
    // The function leaves the archive alone; removing it is up to the caller.
    EXPECT_TRUE(fs::exists(zip));
    EXPECT_EQ(out.out(), "Распаковка...\n");
}

// ---- Loading ---------------------------------------------------------------------------

namespace {

// Collects the reports of a load. They come from the loading thread and from the ticker, so the
// list is guarded by the mutex, and cv lets another thread wait for a certain report. The callback
// keeps a pointer to the recorder, which must therefore live until the last report is done.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, double>> calls;

    models::LoadProgress callback() {
        return [this](std::string_view phase, double elapsed) {
            std::lock_guard lock(mutex);
            calls.emplace_back(std::string(phase), elapsed);
            cv.notify_all();
        };
    }
    // Hands out a copy made under the lock, so a test can go through it while reports may still
    // come in.
    std::vector<std::pair<std::string, double>> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

} // namespace

TEST_F(Models, LoadsAnInstalledModel) {
    testkit::make_speech_model(models::DOWNLOAD_MODEL_DIR());
    Recorder rec;
    ConsoleCapture out;
    engine::ModelPtr model =
        models::load_model(std::nullopt, "ru", std::nullopt, false, rec.callback());
    ASSERT_TRUE(model);
    const auto calls = rec.snapshot();
    // Checking, loading and ready are certain. Ticks in between depend on how long the engine
    // takes, so their number is left open.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("checking"), 0.0));
    EXPECT_EQ(calls[1], std::make_pair(std::string("loading"), 0.0));
    EXPECT_EQ(calls.back().first, "ready");
    EXPECT_GE(calls.back().second, 0.0);
    // Starts behind the two fixed reports and stops before "ready", which leaves the ticks. For a
    // quick load the loop does not run at all.
    for (size_t i = 2; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, "loading");
        // Cutting off the fraction must not change the value: ticks carry whole seconds, while the
        // "ready" report may carry a fraction.
        EXPECT_EQ(calls[i].second, static_cast<double>(static_cast<int>(calls[i].second)));
    }
    EXPECT_EQ(out.out().rfind("Загружаю модель: vosk-model-small-ru-0.22  [small/ru]\n", 0), 0u)
        << out.out();
    EXPECT_EQ(out.out().find("скачиваю"), std::string::npos);
    // The loaded model recognises.
    auto recognizer = engine::new_recognizer(model, 16000.0f, true);
    EXPECT_TRUE(recognizer);
}

TEST_F(Models, SizeShownComesFromTheDirectoryName) {
    const fs::path place = make_temp_dir("place");
    testkit::make_speech_model(place, LARGE_RU);
    ConsoleCapture out;
    // No size is passed, so the word "large" in the output can only come from the directory that
    // was found.
    ASSERT_TRUE(models::load_model(Dirs{place}, "ru"));
    EXPECT_EQ(out.out().rfind("Загружаю модель: vosk-model-ru-0.42  [large/ru]\n", 0), 0u)
        << out.out();
}

TEST_F(Models, MissingModelWithoutDownload) {
    const fs::path place = make_temp_dir("place");
    ConsoleCapture out;
    // Without permission to download, the message names the place searched and the command to run.
    // The size appears in brackets only when one was asked for, as the next call shows.
    EXPECT_EQ(stop_message([&] { models::load_model(Dirs{place}, "ru", std::nullopt, false); }),
              "Модель для 'ru' не найдена в " + place.string() +
                  ". Запустите: talvoria download --lang ... --size ...");
    EXPECT_EQ(stop_message([&] { models::load_model(std::nullopt, "de", "large", false); }),
              "Модель для 'de' [large] не найдена в " + models::DOWNLOAD_MODEL_DIR().string() +
                  ". Запустите: talvoria download --lang ... --size ...");
    EXPECT_EQ(out.out(), "");
}

TEST_F(Models, StopFlagSetBeforeTheBuild) {
    testkit::make_speech_model(models::DOWNLOAD_MODEL_DIR());
    models::StopFlag stop{true};
    Recorder rec;
    ConsoleCapture out;
    // The model is installed and needs no download, so it is the load itself that heeds the flag:
    // after the "checking" report and before anything is printed or built.
    EXPECT_THROW(models::load_model(std::nullopt, "ru", "small", true, rec.callback(), &stop),
                 models::DownloadCancelled);
    using Calls = std::vector<std::pair<std::string, double>>;
    const Calls expected{{"checking", 0.0}};
    EXPECT_EQ(rec.snapshot(), expected);
    EXPECT_EQ(out.out(), "");
}

TEST_F(Models, BrokenModelFailsThroughTheErrorPath) {
    const fs::path place = make_temp_dir("place");
    for (auto damage :
         {testkit::ModelDamage::truncated_graph, testkit::ModelDamage::missing_model_conf}) {
        const fs::path dir = testkit::make_speech_model(place).dir;
        testkit::damage_model(dir, damage);
        Recorder rec;
        ConsoleCapture out;
        try {
            models::load_model(Dirs{place}, "ru", "small", false, rec.callback());
            ADD_FAILURE() << "loaded a broken model";
        } catch (const models::ModelLoadError& e) {
            // The engine gives the same text for both kinds of damage, a cut-off graph and a
            // missing configuration, so the message does not tell them apart.
            EXPECT_STREQ(e.what(), "Failed to create a model");
        }
        const auto calls = rec.snapshot();
        ASSERT_FALSE(calls.empty());
        // A caller that waits for "ready" must not see it after a failure; the exception is the
        // only end of such a load.
        EXPECT_NE(calls.back().first, "ready");
        // The next round builds a whole model in the same place, so that each kind of damage is
        // tested alone.
        fs::remove_all(dir);
    }
}

TEST_F(Download, MissingModelIsDownloadedThenLoaded) {
    const fs::path src = make_temp_dir("real");
    const auto model = testkit::make_speech_model(src);
    // Packs the synthetic model, which the engine can really load; the few bytes of fake_model
    // would pass the validation but not the build.
    server.route(SMALL_RU_PATH, ok(zip_model(model.dir, SMALL_RU)));
    Recorder rec;
    ConsoleCapture out;
    ASSERT_TRUE(models::load_model(std::nullopt, "ru", "", true, rec.callback()));
    const std::string text = out.out();
    EXPECT_EQ(
        text.rfind("Модель для 'ru' [small] не найдена, скачиваю...\nСкачиваю: " + url() + "\n", 0),
        0u)
        << text;
    EXPECT_NE(text.find("Модель готова: "), std::string::npos);
    EXPECT_NE(text.find("Загружаю модель: vosk-model-small-ru-0.22  [small/ru]\n"),
              std::string::npos);
    const auto calls = rec.snapshot();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "checking");
    // The download sends no report of its own through this callback: "loading" follows "checking"
    // directly.
    EXPECT_EQ(calls[1], std::make_pair(std::string("loading"), 0.0));
    EXPECT_TRUE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU / "conf/model.conf"));
}

TEST_F(Download, StopDuringTheDownloadOfALoad) {
    const fs::path src = make_temp_dir("big");
    fake_model(src, SMALL_RU);
    server.route(SMALL_RU_PATH,
                 ok(zip_model(src / SMALL_RU, SMALL_RU,
                              {{std::string(SMALL_RU) + "/big.bin", noise(3 * 1048576)}})));
    models::StopFlag stop{false};
    // Sets the flag as soon as the first chunk is on disk.
    std::thread watcher([&] {
        const fs::path part = models::DOWNLOAD_MODEL_DIR() / (std::string(SMALL_RU) + ".zip.part");
        // A limit of 20000 rounds of at least a millisecond each, so the thread ends even if the
        // partial file never appears.
        for (int i = 0; i < 20000 && !stop; ++i) {
            std::error_code ec;
            // Both conditions are needed. When the file does not exist yet, file_size returns the
            // largest possible number, which would pass the comparison; the error code rules that
            // out.
            if (fs::file_size(part, ec) >= 1048576 && !ec)
                stop = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
    });
    ConsoleCapture out;
    EXPECT_THROW(models::load_model(std::nullopt, "ru", "small", true, {}, &stop),
                 models::DownloadCancelled);
    // The thread uses `stop` by reference, so it has to end before the variable does.
    watcher.join();
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / (std::string(SMALL_RU) + ".zip.part")));
    EXPECT_EQ(out.out().find("Загружаю модель"), std::string::npos);
}

using testkit::pipe_the_graph;
using testkit::PipedGraph;

// The engine reads the decoding graph through a pipe the test fills only after the ticker
// has spoken, so the reports come from a build that is really under way.
TEST_F(Models, TickerReportsWholeSecondsWhileTheEngineBuilds) {
    const fs::path place = make_temp_dir("place");
    const PipedGraph graph = pipe_the_graph(testkit::make_speech_model(place).dir);
    Recorder rec;
    std::thread feeder([&] {
        {
            std::unique_lock lock(rec.mutex);
            // Waiting gives up the lock, so the reports can still be recorded. The limit of 120
            // seconds keeps a silent ticker from hanging the test: the graph is then fed anyway
            // and the checks below fail.
            rec.cv.wait_for(lock, std::chrono::seconds(120), [&] {
                return std::count_if(rec.calls.begin(), rec.calls.end(), [](auto& c) {
                           return c.first == "loading" && c.second >= 10.0;
                       }) > 0;
            });
        }
        // Called after the lock is released, because the ticker needs the recorder's mutex while
        // the engine is still reading.
        graph.feed();
    });
    ConsoleCapture out;
    engine::ModelPtr model = models::load_model(Dirs{place}, "ru", "small", false, rec.callback());
    feeder.join();
    ASSERT_TRUE(model);
    const auto calls = rec.snapshot();
    // Checking, the first "loading", ten ticks up to the tenth second and "ready" make 13. More
    // ticks may come in while the engine finishes.
    ASSERT_GE(calls.size(), 13u);
    EXPECT_EQ(calls[0].first, "checking");
    EXPECT_EQ(calls[1], std::make_pair(std::string("loading"), 0.0));
    double previous = 0.0;
    for (size_t i = 2; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, "loading");
        // Ticks may repeat a second or skip one on a busy machine, but they must not go back.
        EXPECT_GE(calls[i].second, previous);
        EXPECT_EQ(calls[i].second, static_cast<double>(static_cast<int>(calls[i].second)));
        previous = calls[i].second;
    }
    EXPECT_EQ(calls.back().first, "ready");
    EXPECT_GE(calls.back().second, 10.0);
    EXPECT_NE(out.out().find("  загрузка модели...   10 с\n"), std::string::npos) << out.out();
}

// ---- ASCII junctions -------------------------------------------------------------------

TEST_F(Models, JunctionRoot) {
    const fs::path home = testkit::home();
    EXPECT_EQ(models::_junction_root(), home / ".local/share/orthavel/vosk_ascii");
    {
        // The variables pile up within this block, and each later one wins over those already set:
        // LOCALAPPDATA over APPDATA, and VOSK_ASCII_ROOT over both. When the block ends they are
        // all restored.
        ScopedEnv appdata("APPDATA", "/data/roaming");
        EXPECT_EQ(models::_junction_root(), fs::path("/data/roaming/orthavel/vosk_ascii"));
        ScopedEnv local("LOCALAPPDATA", "/data/local");
        EXPECT_EQ(models::_junction_root(), fs::path("/data/local/orthavel/vosk_ascii"));
        ScopedEnv empty("VOSK_ASCII_ROOT", "");
        EXPECT_EQ(models::_junction_root(), fs::path("/data/local/orthavel/vosk_ascii"));
        ScopedEnv root("VOSK_ASCII_ROOT", "rel/junctions");
        // The root given directly is used as it stands, relative or not, without the
        // "orthavel/vosk_ascii" part that is added to the other places.
        EXPECT_EQ(models::_junction_root(), fs::path("rel/junctions"));
    }
}

TEST_F(Models, JunctionNames) {
    // The first 8 hex digits of the SHA-1 of the whole path. They keep apart models that have the
    // same directory name in different places, as the last check of this test shows.
    const auto digest = [](const std::string& text) {
        return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1)
            .toHex()
            .left(8)
            .toStdString();
    };
    const std::string ru = "/home/пользователь/models/vosk-model-small-ru-0.22";
    EXPECT_EQ(models::_junction_name(ru), "vosk_model_small_ru_0_22_" + digest(ru));
    const std::string cyr = "/данные/модель";
    // A run of characters outside ASCII letters and digits becomes one underscore: "модель"
    // shrinks to "_", and the separator in front of the digest adds the second. In the Russian
    // model's name above, the dashes and the dot change in the same way.
    EXPECT_EQ(models::_junction_name(cyr), "__" + digest(cyr));
    // The root directory has no last name to build from, so "models" takes its place.
    EXPECT_EQ(models::_junction_name("/"), "models_" + digest("/"));
    EXPECT_NE(models::_junction_name("/a/vosk-model-x"), models::_junction_name("/b/vosk-model-x"));
}

TEST_F(Models, JunctionsAreUnavailableHere) {
    const fs::path dir = fake_model(make_temp_dir("m"), SMALL_RU);
    EXPECT_THROW(models::make_ascii_junction(dir), std::system_error);
    // The refusal comes before any preparation: not even the directory meant for the junctions is
    // created.
    EXPECT_FALSE(fs::exists(models::_junction_root()));
}

// A report that is still running on the ticker when the build ends may arrive after the load
// returned; it finds everything its callback holds still alive.
TEST_F(Models, LateTickReportOutlivesTheLoad) {
    const fs::path place = make_temp_dir("place");
    const PipedGraph graph = pipe_the_graph(testkit::make_speech_model(place).dir);

    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool in_tick = false, release = false, late_done = false;
        std::vector<std::string> calls;
    };
    // The callback holds its own share of the state, so the state lives as long as any copy of the
    // callback does, whatever the test lets go of.
    auto state = std::make_shared<State>();
    models::LoadProgress cb = [state](std::string_view phase, double elapsed) {
        std::unique_lock lock(state->mutex);
        // Catches the first real tick and holds it. The very first "loading" report carries 0.0
        // and passes, and in_tick lets later ticks through.
        if (phase == "loading" && elapsed >= 1.0 && !state->in_tick) {
            state->in_tick = true;
            state->cv.notify_all();
            // The wait gives up the mutex, so the "ready" report from the loading thread can be
            // recorded while this one hangs.
            state->cv.wait(lock, [&] { return state->release; });
            state->calls.push_back("late");
            state->late_done = true;
            state->cv.notify_all();
            return;
        }
        state->calls.push_back(std::string(phase));
    };
    std::thread feeder([&] {
        {
            std::unique_lock lock(state->mutex);
            // The graph is fed only once a tick is hanging, so the build cannot end before there
            // is a late report to speak of.
            state->cv.wait(lock, [&] { return state->in_tick; });
        }
        graph.feed();
    });
    ConsoleCapture out;
    engine::ModelPtr model = models::load_model(Dirs{place}, "ru", "small", false, cb);
    cb = nullptr; // the caller lets go of its callback
    feeder.join();
    ASSERT_TRUE(model);
    {
        std::unique_lock lock(state->mutex);
        // The load has returned while the tick is still inside its callback, so it does not wait
        // for the ticker to finish a report.
        EXPECT_FALSE(state->late_done);
        ASSERT_FALSE(state->calls.empty());
        EXPECT_EQ(state->calls.back(), "ready");
        state->release = true;
        state->cv.notify_all();
        // Waiting here gives up the lock the late report needs to finish. The test must not end
        // earlier, or the order "ready", then "late" would remain unproved.
        state->cv.wait(lock, [&] { return state->late_done; });
        EXPECT_EQ(state->calls.back(), "late");
    }
}
