// Speech models: registry, lookup, download from a local HTTPS server, unpacking, installed
// models and loading with the real engine and the synthetic model.
#include "orthavel/core/speech/models.h"

#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/speech/transcribe.h"

#include "support/console_capture.h"
#include "support/env.h"
#include "support/https_server.h"
#include "support/models_fixture.h"
#include "support/speech_model.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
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
using namespace models_fixture;

using testkit::ConsoleCapture;

namespace {

// Lowers the effective user to 65534 for the life of the object when the tests run as root. Root
// passes ordinary permission checks, so without this the tests on locked directories would see no
// refusal. For an ordinary user it does nothing, because that user is refused already.
struct AsUser {
    // The && stops at a non-root user, so seteuid is not tried and the destructor has nothing to
    // undo. Only the effective id changes, which is why the destructor can go back to 0.
    bool switched = ::geteuid() == 0 && ::seteuid(65534) == 0;
    AsUser() = default;
    // A copy would carry the same flag and bring root back when the first of the two objects
    // ended.
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
    ~AsUser() {
        // A destructor has no way to report the failure, and going on as the wrong user would
        // upset later tests and their cleanup, so the process stops.
        if (switched && ::seteuid(0) != 0)
            std::abort();
    }
};

} // namespace

// ---- Registry --------------------------------------------------------------------------

TEST_F(Models, RegistryOrderAndProperties) {
    // The registry has its own order, with "ru" first, which is not the alphabetical order of
    // known_langs.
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
        // Each condition adds 0 or 1, and exactly one of the three holds for an entry that passed
        // the check above, so the counters add up to the 33 entries: 20 + 9 + 4.
        both += e.small && e.large;
        small_only += e.small && !e.large;
        large_only += !e.small && e.large;
        // Pairs each optional name with the size it must stand for, so the same checks serve both
        // slots and an empty slot is skipped.
        for (const auto& [name, is_small] : {std::pair{e.small, true}, std::pair{e.large, false}}) {
            if (!name)
                continue;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(name->rfind("vosk-model", 0), 0u) << *name;
            // The word "small" must appear in a small model's name and must be absent from a large
            // one's.
            EXPECT_EQ(name->find("small") != std::string::npos, is_small) << *name;
            EXPECT_EQ(name->find("recasepunc"), std::string::npos);
            names.insert(*name);
        }
    }
    EXPECT_EQ(both, 20);
    EXPECT_EQ(small_only, 9);
    EXPECT_EQ(large_only, 4);
    // 20 languages with two names and 13 with one give 20 * 2 + 13 = 53. A set drops repeats, so
    // reaching 53 also proves that no two entries share an archive name.
    EXPECT_EQ(names.size(), 53u);
    EXPECT_EQ(models::SIZES(), (std::vector<std::string>{"small", "large"}));
    EXPECT_TRUE(models::is_known_lang("ru"));
    // This check does not fold case, unlike model_name and available_sizes, which accept "RU".
    EXPECT_FALSE(models::is_known_lang("RU"));
    EXPECT_FALSE(models::is_known_lang("en"));
}

TEST_F(Models, KnownLangsAreSorted) {
    // list_installed returns its rows in this order, while installed_langs follows the registry.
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
    // Upper case is folded, but spaces are not trimmed, so " ru" is as unknown as "xx". Unknown,
    // empty and absent languages give an empty list and no exception.
    for (const Case& c : std::vector<Case>{{"RU", {"small", "large"}},
                                           {"ar", {"large"}},
                                           {"ca", {"small"}},
                                           {"xx", {}},
                                           {"", {}},
                                           {std::nullopt, {}},
                                           {" ru", {}}}) {
        EXPECT_EQ(models::available_sizes(c.lang), c.available) << c.lang.value_or("<none>");
        // The expected answer is what SIZES holds beyond the available sizes, in the same order:
        // {"small"} for "ar", and both sizes for an unknown language.
        V missing;
        for (const auto& s : models::SIZES())
            if (std::find(c.available.begin(), c.available.end(), s) == c.available.end())
                missing.push_back(s);
        EXPECT_EQ(models::missing_sizes(c.lang), missing);
    }
    EXPECT_FALSE(models::size_exists("ar", "small"));
    EXPECT_TRUE(models::size_exists("ar", "large"));
    // Sizes are compared exactly: "auto" is not a registry size, and "Small" is not folded to
    // "small".
    EXPECT_FALSE(models::size_exists("ru", "auto"));
    EXPECT_FALSE(models::size_exists("ru", "Small"));
    EXPECT_EQ(models::missing_sizes("pl"), V{"large"});
}

TEST_F(Models, ModelNames) {
    // With no size given the small model is named, and the language code is folded to lower case.
    EXPECT_EQ(models::model_name("RU"), SMALL_RU);
    EXPECT_EQ(models::model_name("ru", "large"), LARGE_RU);
    EXPECT_EQ(models::model_name("pt", "large"), "vosk-model-pt-fb-v0.1.1-20220516_2113");
}

TEST_F(Models, ModelNameFailures) {
    // The messages list the codes in alphabetical order, as known_langs does, so a new language
    // changes this text too.
    const std::string codes =
        "ar, br, ca, cn, cs, de, el-gr, en-in, en-us, eo, es, fa, fr, gu, hi, it, ja, ka, "
        "ko, ky, kz, nl, pl, pt, ru, sv, te, tg, tl-ph, tr, uk, uz, vn";
    struct Case {
        std::optional<std::string> lang;
        std::string size;
        std::string message;
    };
    // Text made of blanks, the no-break space included, counts as no language at all. " ru" has
    // letters, so it is unknown and is quoted with its space, while "XX" is quoted in lower case.
    // For a size other than "small" the small model is offered: "ru" with "medium" gets one, but
    // "ar" has none, so "ar" with "auto" gets the general wording.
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
        // The address is built from the model name, so both functions must fail with the same
        // message.
        for (bool url : {false, true}) {
            try {
                // The value is dropped because only the exception matters. Reaching the next line
                // means none was thrown, and ADD_FAILURE records that without ending the loop.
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
    // The variable replaces the host and leaves the path as it was. Its trailing slash must not
    // lead to a double slash. The default was already read above, so this also shows that the
    // setting is looked up again on later calls.
    ScopedEnv host(models::MODEL_HOST_ENV, "https://127.0.0.1:8443/");
    EXPECT_EQ(models::MODELS_BASE(), "https://127.0.0.1:8443/vosk/models");
    EXPECT_EQ(models::model_url("ru", "large"),
              "https://127.0.0.1:8443/vosk/models/vosk-model-ru-0.42.zip");
}

TEST_F(Models, ModelsTableGolden) {
    // The rows are in alphabetical order, with the code padded to eight characters: "ar" takes six
    // spaces and "el-gr" three. The line below the table names the 13 languages that have one
    // size.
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
    // Guards the expected list itself: a heading, 33 rows, the single-size line, the command line
    // and two blank lines make 38.
    ASSERT_EQ(expected.size(), 38u);
    std::string text;
    // Line breaks go between the lines, so the table must not end with one.
    for (size_t i = 0; i < expected.size(); ++i)
        text += (i ? "\n" : "") + expected[i];
    EXPECT_EQ(models::format_models_table(), text);
}

TEST_F(Models, FixedDirectories) {
    const fs::path home = testkit::home();
    // The default place for reading models and the download directory are the same path, and
    // output goes straight into the data root.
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
    // Without an installation there is no bundled place to report, which leaves the download
    // directory as the single place.
    EXPECT_FALSE(models::_install_dir());
    EXPECT_FALSE(models::bundled_model_dir());
    EXPECT_EQ(models::model_dirs(), Dirs{models::DOWNLOAD_MODEL_DIR()});
    // Passing no list stands for the default places.
    EXPECT_EQ(models::_as_dirs(std::nullopt), Dirs{models::DOWNLOAD_MODEL_DIR()});
}

TEST_F(Models, InstalledBuildWithoutModelsDirectory) {
    const fs::path exe = install_into(false);
    EXPECT_EQ(models::_install_dir(), exe);
    // The bundled path is reported even though the directory does not exist, but model_dirs leaves
    // it out, so a search does not visit it.
    EXPECT_EQ(models::bundled_model_dir(), exe / "models");
    EXPECT_EQ(models::model_dirs(), Dirs{models::DOWNLOAD_MODEL_DIR()});
}

TEST_F(Models, InstalledBuildReadsItsOwnModelsFirst) {
    const fs::path exe = install_into(true);
    // The order of this list is the search order, and its first entry is the one
    // _model_dir_to_read gives.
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
    // The executable directory is handed over as a link, and the installation directory must come
    // back resolved. The expected side is resolved too, since the temporary path may itself run
    // through links.
    models::_set_executable_dir_for_tests(link);
    EXPECT_EQ(models::_install_dir(), fs::canonical(real));
}

TEST_F(Models, LookupInOnePlace) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, SMALL_RU);
    fake_model(place, LARGE_RU);
    const Dirs dirs{place};
    // With no size given, the large model wins over the small one.
    EXPECT_EQ(models::find_model(dirs, "ru", std::nullopt), place / LARGE_RU);
    EXPECT_EQ(models::find_model(dirs, "ru", "small"), place / SMALL_RU);
    EXPECT_EQ(models::find_model(dirs, "RU", "large"), place / LARGE_RU);
    // A size that is not in the registry acts like no size at all, so these also find the large
    // model. "Small" is not folded, otherwise it would find the small one.
    for (const char* size : {"auto", "Small", ""})
        EXPECT_EQ(models::find_model(dirs, "ru", std::string(size)), place / LARGE_RU) << size;
    // "en" is no registry code and "de" is one with nothing installed. Both give an empty result,
    // where model_name would throw for "en".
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
    // This model is complete, so the name alone keeps it out of the search. The last check of this
    // test uses it again by pointing at it directly.
    fake_model(other, "my-model");
    EXPECT_FALSE(models::find_model(Dirs{other}, std::nullopt, std::nullopt));
    // Punctuation models are never speech models.
    fake_model(other, "vosk-recasepunc-vosk-model-ru");
    // The name contains "vosk-model", so it passes the rule above and must be refused for being a
    // punctuation model.
    EXPECT_FALSE(models::find_model(Dirs{other}, std::nullopt, std::nullopt));
    // Pointing at a model directory itself gives it back for any language and size.
    EXPECT_EQ(models::find_model(Dirs{other / "my-model"}, "ja", "large"), other / "my-model");
}

TEST_F(Models, LookupWithoutLanguagePrefersLargeThenGreatestName) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, SMALL_RU);
    fake_model(place, "vosk-model-small-uk-v3-nano");
    // Among small models the greatest name wins, and "uk" sorts after "ru".
    EXPECT_EQ(models::find_model(Dirs{place}, std::nullopt, std::nullopt),
              place / "vosk-model-small-uk-v3-nano");
    fake_model(place, "vosk-model-de-0.21");
    fake_model(place, "vosk-model-en-us-0.22");
    // Size comes before name. By name alone "vosk-model-small-uk-v3-nano" would win, since "s"
    // sorts after "e". The large models go first, and among them "en-us" beats "de".
    EXPECT_EQ(models::find_model(Dirs{place}, std::nullopt, std::nullopt),
              place / "vosk-model-en-us-0.22");
    // Asking for a size narrows the choice before names are compared, so the large models no
    // longer count.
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
    EXPECT_FALSE(models::find_model(Dirs{}, "ru", std::nullopt));
    fake_model(models::DOWNLOAD_MODEL_DIR(), LARGE_RU);
    // With no list the default places are searched, which here means the download directory.
    EXPECT_EQ(models::find_model(std::nullopt, "ru", std::nullopt),
              models::DOWNLOAD_MODEL_DIR() / LARGE_RU);
}

TEST_F(Models, LookupFailsOnAPlaceThatCannotBeListed) {
    const fs::path place = make_temp_dir("locked");
    const fs::path later = make_temp_dir("later");
    fake_model(later, SMALL_RU);
    // With no permission bits left, even the owner can no longer list the directory.
    fs::permissions(place, fs::perms::none);
    {
        AsUser user;
        // The error must come out although the later place holds a match. Skipping the locked
        // place would hide the reason why a model in it was not found.
        EXPECT_THROW(models::find_model(Dirs{place, later}, "ru", std::nullopt),
                     fs::filesystem_error);
    }
    // Done after the block because user 65534 does not own the directory and could not change its
    // mode. The same search then passes the empty place and finds the model.
    fs::permissions(place, fs::perms::owner_all);
    EXPECT_EQ(models::find_model(Dirs{place, later}, "ru", std::nullopt), later / SMALL_RU);
}

TEST_F(Models, ReadOnlyDirectoryAlsoSearchesTheDownloadDirectory) {
    const fs::path exe = install_into(true);
    const fs::path shelf = make_temp_dir("shelf");
    fake_model(models::DOWNLOAD_MODEL_DIR(), SMALL_RU);
    // Read and enter rights for everyone and write rights for nobody. The bits for others matter
    // when the tests start as root and switch user, the owner's bits when they run as an ordinary
    // user.
    fs::permissions(shelf, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    fs::permissions(exe / "models", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // Adds bits and removes none, and it grants no write right, so the two read-only directories
    // stay read-only.
    const auto open_up = [](const fs::path& p) {
        fs::permissions(p,
                        fs::perms::group_exec | fs::perms::group_read | fs::perms::others_exec |
                            fs::perms::others_read,
                        fs::perm_options::add);
    };
    // After the switch the process is a stranger to these directories, so each one on the way to a
    // model must let others enter and list it. Otherwise the lookups below would fail on access
    // and not on the rule being tested.
    open_up(testkit::home().parent_path());
    open_up(testkit::home());
    for (const auto& e : fs::recursive_directory_iterator(testkit::home()))
        if (e.is_directory())
            open_up(e.path());
    {
        AsUser user;
        // Stops here if the switch did not happen, since root could write to the shelf and the
        // checks below would mean nothing.
        ASSERT_NE(::geteuid(), 0u);
        EXPECT_FALSE(models::_can_receive_download(shelf));
        // A directory that cannot take a download gets the download directory added after it, so
        // models fetched there are still found.
        EXPECT_EQ(models::_as_dirs(Dirs{shelf}), (Dirs{shelf, models::DOWNLOAD_MODEL_DIR()}));
        EXPECT_EQ(models::find_model(Dirs{shelf}, "ru", "small"),
                  models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
        // The installation's directory is read as it is.
        EXPECT_FALSE(models::_can_receive_download(exe / "models"));
        // The installation's directory is just as read-only but gets no second place. The model in
        // the download directory therefore stays unfound in the next check.
        EXPECT_EQ(models::_as_dirs(Dirs{exe / "models"}), Dirs{exe / "models"});
        EXPECT_FALSE(models::find_model(Dirs{exe / "models"}, "ru", "small"));
    }
    // Write rights are needed again so that the directories can be emptied and removed.
    fs::permissions(shelf, fs::perms::owner_all);
    fs::permissions(exe / "models", fs::perms::owner_all);
}

TEST_F(Models, IsInstalledIsExact) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, SMALL_RU);
    // A complete model with a name outside the registry, which must not be taken for an installed
    // language or size.
    fake_model(place, "vosk-model-small-xx-1");
    EXPECT_TRUE(models::is_installed(Dirs{place}, "ru", "small"));
    EXPECT_FALSE(models::is_installed(Dirs{place}, "ru", "large"));
    // A size is required here. find_model would accept none and return the small model.
    EXPECT_FALSE(models::is_installed(Dirs{place}, "ru", std::nullopt));
    // The registry has no small "ar" model, and asking for it gives false, where model_name would
    // throw.
    EXPECT_FALSE(models::is_installed(Dirs{place}, "ar", "small"));
    EXPECT_EQ(models::model_path("ru", "small", Dirs{place}), place / SMALL_RU);
}

TEST_F(Models, WritableModelDir) {
    const fs::path wanted = testkit::home() / "new" / "models";
    // Missing parent directories are created along with the wanted one.
    EXPECT_EQ(models::_writable_model_dir(wanted), wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
    EXPECT_TRUE(fs::is_empty(wanted)); // the probe file is gone again

    // Below a regular file nothing can be created: the data directory takes the download.
    write_file(testkit::home() / "plain", "x");
    // The failure to create the wanted directory is not reported to the caller. The returned path
    // is the one to use, and it can differ from the one asked for.
    EXPECT_EQ(models::_writable_model_dir(testkit::home() / "plain" / "models"),
              models::DOWNLOAD_MODEL_DIR());
    EXPECT_TRUE(fs::is_directory(models::DOWNLOAD_MODEL_DIR()));
}

TEST_F(Models, WritableModelDirFailsWhenTheDataDirectoryCannotBeWritten) {
    // A regular file where the data directory should be makes it impossible to create anything
    // below it.
    write_file(models::DATA_ROOT(), "not a directory");
    EXPECT_THROW(models::_writable_model_dir(models::DOWNLOAD_MODEL_DIR()), fs::filesystem_error);
    // The fallback cannot be made either: its error comes through.
    EXPECT_THROW(models::_writable_model_dir(models::DATA_ROOT() / "sub"), fs::filesystem_error);
}

// ---- Installed models ------------------------------------------------------------------

TEST_F(Models, ValidateModelDir) {
    const fs::path dir = make_temp_dir("v");
    // The result lists the missing parts in this fixed order, and the last one is a pattern that a
    // single matching file satisfies.
    const std::vector<std::string> all = {"am/final.mdl", "conf/mfcc.conf",
                                          "graph/phones/word_boundary.int", "graph/*.fst"};
    // An empty directory and a missing one give the same answer, without an exception.
    EXPECT_EQ(models::validate_model_dir(dir), all);
    EXPECT_EQ(models::validate_model_dir(dir / "missing"), all);

    const fs::path modern = fake_model(dir, "modern");
    EXPECT_TRUE(models::validate_model_dir(modern).empty());
    // The graph file is still there under another extension, so it no longer matches the pattern
    // and is reported as missing.
    fs::rename(modern / "graph/HCLG.fst", modern / "graph/HCLG.txt");
    EXPECT_EQ(models::validate_model_dir(modern), std::vector<std::string>{"graph/*.fst"});

    // The older flat layout, with the files directly in the model directory, is complete as well.
    const fs::path flat = dir / "flat";
    for (const char* f : {"final.mdl", "mfcc.conf", "word_boundary.int", "Gr.fst"})
        write_file(flat / f, "x");
    EXPECT_TRUE(models::validate_model_dir(flat).empty());

    // Each part is looked for on its own in both layouts, so one model may mix them.
    const fs::path mixed = dir / "mixed";
    for (const char* f :
         {"am/final.mdl", "mfcc.conf", "graph/phones/word_boundary.int", "HCLr.fst"})
        write_file(mixed / f, "x");
    EXPECT_TRUE(models::validate_model_dir(mixed).empty());

    const fs::path no_conf = fake_model(dir, "no-conf");
    fs::remove(no_conf / "conf/mfcc.conf");
    // A missing part is reported by its nested path, although the flat one would have been
    // accepted.
    EXPECT_EQ(models::validate_model_dir(no_conf), std::vector<std::string>{"conf/mfcc.conf"});
}

TEST_F(Models, WildcardMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // The pattern must cover the whole name, case counts, and "*" may match nothing. "?" takes one
    // character and not one byte: "ж" is two bytes in UTF-8. An opening bracket that is never
    // closed stands for itself.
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
    // One byte short of 1 MiB, which must round down to 0.
    write_file(dir / "a.bin", std::string(1048575, 'a'));
    EXPECT_EQ(models::dir_size_mb(dir), 0);
    // This single byte brings the total to 1048576. The result of 1 shows that bytes are summed
    // before dividing, and that hidden files and subdirectories count.
    write_file(dir / "sub/.hidden", "b");
    EXPECT_EQ(models::dir_size_mb(dir), 1);
    // A link to a file counts with its target; a dangling one adds nothing; a linked
    // directory is not entered.
    fs::create_symlink(dir / "a.bin", dir / "again");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const fs::path outside = make_temp_dir("outside");
    // Large enough to show in the result: entering the linked directory would raise it from 1 to
    // 4.
    write_file(outside / "big.bin", std::string(3 * 1048576, 'c'));
    fs::create_directory_symlink(outside, dir / "linked");
    // 1 MiB of files plus 1 MiB less one byte through the link: still 1.
    EXPECT_EQ(models::dir_size_mb(dir), 1);
    // A missing path and a path to a regular file both measure 0 and raise no error.
    EXPECT_EQ(models::dir_size_mb(dir / "missing"), 0);
    EXPECT_EQ(models::dir_size_mb(dir / "a.bin"), 0);
}

TEST_F(Models, FreeSpaceOfAPathNotYetMade) {
    const fs::path base = make_temp_dir("free");
    // Measured on the existing parent, since the path passed below does not exist and the function
    // has to find a directory above it that does.
    const std::int64_t expected = static_cast<std::int64_t>(fs::space(base).available / 1048576);
    const std::int64_t got = models::free_space_mb(base / "not" / "yet");
    EXPECT_GT(got, 0);
    // Other processes may use the disk between the two readings, so a difference of up to 1024 MiB
    // is allowed.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 1024.0);
}

TEST_F(Models, InstalledLanguagesAndRows) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, "vosk-model-small-en-us-0.15");
    const fs::path small = fake_model(place, SMALL_RU);
    const fs::path large = fake_model(place, LARGE_RU);
    // Different sizes for the two models make it clear below which one was measured, or whether
    // both were added.
    write_file(small / "extra.bin", std::string(2 * 1048576, 's'));
    write_file(large / "extra.bin", std::string(3 * 1048576, 'l'));
    write_file(place / "vosk-model-small-de-0.15" / "conf/mfcc.conf", "no marker");

    // Registry order puts "ru" before "en-us", where sorting would reverse them. "de" is absent
    // because its directory has no acoustic model.
    EXPECT_EQ(models::installed_langs(Dirs{place}), (std::vector<std::string>{"ru", "en-us"}));
    const auto rows = models::list_installed(Dirs{place});
    // There is one row for each registry language, installed or not.
    ASSERT_EQ(rows.size(), 33u);
    std::vector<std::string> codes;
    for (const auto& r : rows)
        codes.push_back(r.lang);
    EXPECT_EQ(codes, models::known_langs());
    // Returns a copy of the row and does not check for the end of the list, so it must be given a
    // registry code.
    const auto row_of = [&](const std::string& lang) {
        return *std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.lang == lang; });
    };
    const auto ru = row_of("ru");
    EXPECT_EQ(ru.small, SMALL_RU);
    EXPECT_EQ(ru.large, LARGE_RU);
    // With both sizes installed, the row's main path is the large model's.
    EXPECT_EQ(ru.path, place / LARGE_RU);
    EXPECT_EQ(ru.paths.at("small"), place / SMALL_RU);
    EXPECT_EQ(ru.sizes_mb.at("small"), 2);
    EXPECT_EQ(ru.sizes_mb.at("large"), 3);
    // The row's total is the sum of both sizes: 2 + 3.
    EXPECT_EQ(ru.size_mb, 5);
    const auto de = row_of("de");
    EXPECT_FALSE(de.small);
    EXPECT_FALSE(de.path);
    // The map has an entry for a size that is not installed, so at() gives 0 and does not throw.
    EXPECT_EQ(de.sizes_mb.at("small"), 0);
    const auto pl = row_of("pl");
    EXPECT_FALSE(pl.large);
    // Both keys are present even though the registry has no large model for "pl".
    EXPECT_EQ(pl.paths.size(), 2u);
    EXPECT_EQ(pl.sizes_mb.at("large"), 0);

    EXPECT_EQ(models::installed_size_mb(Dirs{place}, "ru", "small"), 2);
    // With no size given, the model that a lookup would choose is measured. That is the large one,
    // so the answer is 3 and not the sum of 5.
    EXPECT_EQ(models::installed_size_mb(Dirs{place}, "ru", std::nullopt), 3);
    EXPECT_EQ(models::installed_size_mb(Dirs{place}, "de", std::nullopt), 0);
    // A model directory itself holds no models inside it, but is measured as the model.
    EXPECT_TRUE(models::installed_langs(Dirs{small}).empty());
    for (const auto& r : models::list_installed(Dirs{small}))
        EXPECT_FALSE(r.path) << r.lang;
    // The directory is a small "ru" model, yet it is measured for "fr" and "large", because a path
    // that is itself a model matches any request.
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
    // A model that is not installed gives no value here, which differs from the 0 that
    // installed_size_mb returns.
    EXPECT_FALSE(models::archive_size_mb("ru", "small"));
}

TEST_F(Models, UnpackingsNoLiveProcessOwnsAreClearedAndNeverCounted) {
    // A process that has ended, and reaped: its id names no process now.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    // Until it is waited for, an ended child still holds its id and would look like a live
    // process.
    waitpid(gone, nullptr, 0);
    const fs::path dir = models::DOWNLOAD_MODEL_DIR();
    struct Case {
        std::string name;
        // Whether the directory's last write is moved back, and then whether the directory must
        // survive a scan.
        bool old;
        bool stays;
    };
    const std::vector<Case> cases = {
        {".unpack-" + std::to_string(gone) + "-1a", false, false},      // its process ended
        {".unpack-" + std::to_string(::getpid()) + "-2b", false, true}, // still unpacking
        {".unpack-" + std::to_string(::getpid()) + "-3c", true, false}, // older than a day
        {".unpack-4d", true, false},                                    // of an older build
        {".unpack-5e", false, true},
        {".unpacked", true, true}, // not an unpacking at all
    };
    // Builds the set again before each scan, since the scan before it has removed some. The time
    // is set after the model is written, because adding entries would renew it. 25 hours is just
    // over the one-day limit.
    const auto make = [&] {
        for (const auto& c : cases) {
            fake_model(dir / c.name, SMALL_RU);
            if (c.old)
                fs::last_write_time(dir / c.name,
                                    fs::file_time_type::clock::now() - std::chrono::hours(25));
        }
    };
    const auto check = [&](const std::string& after) {
        for (const auto& c : cases)
            EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name << " after " << after;
    };
    // Every scan of the directory clears them, and none of them counts as a model.
    make();
    // The two directories that survive hold a complete model one level down, so an empty result
    // shows that they are passed over and not merely deleted.
    EXPECT_TRUE(models::installed_langs().empty());
    check("installed_langs");
    make();
    for (const auto& row : models::list_installed())
        EXPECT_FALSE(row.path) << row.lang;
    check("list_installed");
    make();
    // This lookup uses the default places, so the clearing happens in the download directory
    // without it being named.
    EXPECT_FALSE(models::find_model(std::nullopt, "ru", "small"));
    check("find_model");
}

TEST_F(Models, SameModelInBothPlacesIsReportedOnce) {
    const fs::path exe = install_into(true);
    // The copies differ in size, 1 MiB here and 4 MiB in the download directory, so the size
    // reported below tells which one was used.
    write_file(fake_model(exe / "models", SMALL_RU) / "big", std::string(1048576, 'i'));
    write_file(fake_model(models::DOWNLOAD_MODEL_DIR(), SMALL_RU) / "big",
               std::string(4 * 1048576, 'd'));
    const auto rows = models::list_installed();
    const auto ru = *std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.lang == "ru"; });
    EXPECT_EQ(ru.path, exe / "models" / SMALL_RU);
    // The installation's copy alone is measured. Adding both would give 5.
    EXPECT_EQ(ru.size_mb, 1);
    // For an installed model this is the size of its unpacked directory, taken from the same copy
    // as the row.
    EXPECT_EQ(models::archive_size_mb("ru", "small"), 1);
    EXPECT_EQ(models::installed_langs(), std::vector<std::string>{"ru"});
}

TEST_F(Models, DeleteModelRefusesAModelsDirectory) {
    const fs::path root = models::DOWNLOAD_MODEL_DIR();
    fake_model(root, SMALL_RU);
    fs::create_directory_symlink(root, testkit::home() / "models-link");
    // Four spellings of one directory: plain, through "..", through a link and relative. Comparing
    // the text would catch just the first, so the path has to be resolved before it is compared.
    for (const fs::path& spelled : {root, root / SMALL_RU / "..", testkit::home() / "models-link",
                                    fs::relative(root, fs::current_path())}) {
        try {
            models::delete_model(spelled);
            ADD_FAILURE() << "no error for " << spelled;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Нельзя удалить корневой каталог моделей");
        }
    }
    // The refusal must come before anything is removed, so the model inside is still whole.
    EXPECT_TRUE(fs::exists(root / SMALL_RU / "am/final.mdl"));
}

TEST_F(Models, DeleteModelRefusesADirectoryThatIsNoModel) {
    const fs::path dir = make_temp_dir("nomodel");
    write_file(dir / "conf/mfcc.conf", "x");
    try {
        // The message gives the path without the trailing slashes and dot, so the spelling is
        // tidied before it is quoted.
        models::delete_model(fs::path(dir.string() + "//./"));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Это не каталог модели: " + dir.string());
    }
    // A directory with some model files but no acoustic model is refused and left untouched.
    EXPECT_TRUE(fs::exists(dir / "conf/mfcc.conf"));
}

TEST_F(Models, DeleteModelRemovesTheTreeAndReturnsItsSize) {
    const fs::path place = make_temp_dir("place");
    const fs::path model = fake_model(place, SMALL_RU);
    write_file(model / "big", std::string(2 * 1048576, 'x'));
    const fs::path outside = make_temp_dir("kept");
    write_file(outside / "keep.txt", "stay");
    // A link inside the model to a directory elsewhere: deleting must remove the link and not
    // follow it.
    fs::create_directory_symlink(outside, model / "graph" / "linked");
    // Measured beforehand because nothing is left to measure afterwards. delete_model has to do
    // the same to return the size it freed.
    const std::int64_t before = models::dir_size_mb(model);
    EXPECT_EQ(models::delete_model(model), before);
    EXPECT_FALSE(fs::exists(model));
    // The linked directory's file is unchanged, so the removal stayed inside the model.
    EXPECT_EQ(read_file(outside / "keep.txt"), "stay");
}
