/*
 * Checks how the product's identity is found and read: the search for product.json, the keys that
 * must be there, the values derived from others, and the error for each kind of broken file. Tests
 * built on the fixture put a file into a temporary bundle directory and point ORTHAVEL_BUNDLE_DIR
 * at it. The identity unit holds state between calls, so _reset_for_tests has to run when a test
 * moves to another file. Getters such as NAME and VERSION then read from the bundle for as long as
 * the environment guard lives.
 */
#include "orthavel/core/platform/brand.h"

#include "support/env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace orthavel;
using testkit::make_temp_dir;
using testkit::ScopedEnv;
using testkit::write_file;

namespace {

// Holds the keys the values need but leaves out install_dir, author_name and site, so that their
// defaults show. Other tests take this text and erase keys from it, so a key added or dropped here
// changes them too.
const char* const kFull = R"({
  "name": "Примерная", "version": "2.3.4", "payload": "p.zip", "exe": "prog",
  "user": "owner", "public_repo": "pub", "repo": "src", "author": "night owl",
  "email": "a@b.invalid", "linkedin": "https://example.invalid/in", "telegram": "tg_handle",
  "copyright": "(c) nobody", "license": "Some licence", "extra": "ignored"
})";

// Every test that points the identity unit elsewhere starts and ends with fresh values.
class Identity : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = make_temp_dir("bundle");
        brand::_reset_for_tests();
    }
    void TearDown() override { brand::_reset_for_tests(); }

    // Serves `json` as the bundle's identity file for the scope of the returned guard.
    std::unique_ptr<ScopedEnv> use(const std::string& json) {
        // The file is in place and the old values are forgotten before the variable points here,
        // so a second use in one test starts from its own file.
        write_file(bundle / "product.json", json);
        brand::_reset_for_tests();
        // The caller has to keep the result in a variable: a dropped guard would restore the
        // environment at once.
        return std::make_unique<ScopedEnv>("ORTHAVEL_BUNDLE_DIR", bundle.string());
    }

    // Gives the message of a failed load for a comparison in full; a load that succeeds returns a
    // text that equals no expected message.
    std::string load_error() {
        try {
            brand::_load();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    fs::path bundle;
};

} // namespace

TEST_F(Identity, SourceTreeFindsTheRepositoryFile) {
    // Links are resolved because _product_file gives a resolved path, and the two are compared as
    // they stand.
    const fs::path root = fs::canonical(ORTHAVEL_SOURCE_ROOT);
    EXPECT_EQ(brand::bundle_dir(), std::nullopt);
    EXPECT_EQ(brand::_product_file(), root / "product.json");
    const auto file = nlohmann::json::parse(testkit::read_file(root / "product.json"));
    EXPECT_EQ(brand::NAME(), file["name"].get<std::string>());
    EXPECT_EQ(brand::VERSION(), file["version"].get<std::string>());
    // Written out and not derived from the file, so a new product name, which would move the
    // user's directory, fails here.
    EXPECT_EQ(brand::APP_DIR(), ".talvoria");
    EXPECT_EQ(brand::app_home(), testkit::home() / ".talvoria");
    // Asking for the path must not create the directory.
    EXPECT_FALSE(fs::exists(brand::app_home()));
    EXPECT_EQ(brand::_PRODUCT().at("exe"), file["exe"].get<std::string>());
}

TEST_F(Identity, ValuesAndDefaults) {
    auto env = use(kFull);
    EXPECT_EQ(brand::NAME(), "Примерная");
    EXPECT_EQ(brand::VERSION(), "2.3.4");
    EXPECT_EQ(brand::EXE_NAME(), "prog");
    EXPECT_EQ(brand::PAYLOAD_NAME(), "p.zip");
    // Without install_dir the product name serves.
    EXPECT_EQ(brand::INSTALL_DIR_NAME(), "Примерная");
    EXPECT_EQ(brand::PUBLIC_REPO_URL(), "https://github.com/owner/pub");
    EXPECT_EQ(brand::PUBLIC_REPO_SLUG(), "owner/pub");
    EXPECT_EQ(brand::REPO_URL(), "https://github.com/owner/src");
    EXPECT_EQ(brand::REPO_SLUG(), "owner/src");
    EXPECT_EQ(brand::AUTHOR(), "night owl");
    // Derived from author by title case, as author_name is absent.
    EXPECT_EQ(brand::AUTHOR_NAME(), "Night Owl");
    EXPECT_EQ(brand::SITE(), "");
    EXPECT_EQ(brand::TELEGRAM_URL(), "https://t.me/tg_handle");
    EXPECT_EQ(brand::COPYRIGHT(), "(c) nobody");
    EXPECT_EQ(brand::LICENSE_SUMMARY(), "Some licence");
    // A dot and the name in lower case. The Cyrillic capital has to change as well, so lowering
    // ASCII letters alone would not do.
    EXPECT_EQ(brand::APP_DIR(), ".примерная");
    EXPECT_EQ(brand::app_home(), testkit::home() / ".примерная");
    EXPECT_EQ(brand::user_agent(), "Примерная/2.3.4 (+https://github.com/owner/pub)");
    // Keys without a getter stay readable in the raw table.
    EXPECT_EQ(brand::_PRODUCT().at("extra"), "ignored");
}

TEST_F(Identity, OptionalKeysWhenPresentAndRepositoryPartsWhenAbsent) {
    auto json = nlohmann::json::parse(kFull);
    json["install_dir"] = "Folder";
    json["author_name"] = "Display Name";
    json["site"] = "https://site.invalid";
    json.erase("user");
    json.erase("repo");
    json.erase("public_repo");
    auto env = use(json.dump());
    EXPECT_EQ(brand::INSTALL_DIR_NAME(), "Folder");
    EXPECT_EQ(brand::AUTHOR_NAME(), "Display Name");
    EXPECT_EQ(brand::SITE(), "https://site.invalid");
    // The repository parts are optional and an absent one is empty, so only the slash between them
    // is left.
    EXPECT_EQ(brand::PUBLIC_REPO_SLUG(), "/");
    EXPECT_EQ(brand::REPO_URL(), "https://github.com//");
}

// A letter is raised when no letter stands before it and lowered otherwise; apostrophes, digits,
// dashes and underscores all start a new word. The first letter takes its title form, which is not
// always one capital: ß becomes Ss, and the digraph ǆ becomes ǅ, not Ǆ.
TEST(TitleCase, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"night owl", "Night Owl"},
        {"rock'n'roll", "Rock'N'Roll"},
        {"LOUD", "Loud"},
        {"x2y-z", "X2Y-Z"},
        {"иван петров", "Иван Петров"},
        {"straße", "Straße"},
        {"ßa", "Ssa"},
        {"ǆem", "ǅem"},
        {"", ""},
        {"  a_b", "  A_B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brand::title_case(c.in), c.out) << c.in;
}

TEST_F(Identity, MissingKeysAreNamed) {
    {
        auto env = use(R"({"author": "x"})");
        // The message lists the missing required keys in alphabetical order; author is not among
        // the required ones.
        EXPECT_EQ(load_error(), "В " + (bundle / "product.json").string() +
                                    " нет полей: exe, name, payload, version");
    }
    {
        auto env = use(R"({"name": "N", "version": "1"})");
        EXPECT_EQ(load_error(),
                  "В " + (bundle / "product.json").string() + " нет полей: exe, payload");
        // A getter fails on the same file as well, not just the explicit load.
        EXPECT_THROW(brand::NAME(), std::runtime_error);
    }
    for (const char* key : {"author", "email", "linkedin", "telegram", "copyright", "license"}) {
        auto json = nlohmann::json::parse(kFull);
        json.erase(key);
        auto env = use(json.dump());
        // These keys are not required by the load itself, but the values need them.
        EXPECT_NO_THROW(brand::_load());
        try {
            // The version is in the file, yet asking for it fails: one missing key stops all the
            // values, and the error names that key.
            brand::VERSION();
            ADD_FAILURE() << key;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
    }
    {
        // The first needed key missing, in file order of the values, is the one named.
        auto json = nlohmann::json::parse(kFull);
        // Erased in the reverse of their order in the file, so the order of removal cannot be what
        // picks email.
        json.erase("telegram");
        json.erase("email");
        auto env = use(json.dump());
        try {
            brand::NAME();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("email"), std::string::npos) << e.what();
        }
    }
}

TEST_F(Identity, NotJsonIsTheParsersError) {
    // The text after the byte order mark is valid, so the mark alone causes the refusal.
    auto env = use(std::string("\xEF\xBB\xBF") + kFull);
    // invalid_argument is not a runtime_error, so a handler for missing keys does not catch
    // unreadable text.
    EXPECT_THROW(brand::_load(), std::invalid_argument);
    EXPECT_THROW(brand::NAME(), std::invalid_argument);
    write_file(bundle / "product.json", "{\"name\": ");
    EXPECT_THROW(brand::_load(), std::invalid_argument);
    // The byte 0xff cannot occur in UTF-8, so the string is refused although its JSON structure is
    // whole.
    write_file(bundle / "product.json", "{\"name\": \"\xff\"}");
    EXPECT_THROW(brand::_load(), std::invalid_argument);
}

TEST_F(Identity, ADirectoryInTheBundleIsTakenAndFails) {
    // In the bundle the path is taken without asking what it is, and the load then reports it as
    // not found.
    fs::create_directories(bundle / "product.json");
    // Set directly, because use would try to write a file where the directory stands.
    ScopedEnv env("ORTHAVEL_BUNDLE_DIR", bundle.string());
    EXPECT_EQ(brand::_product_file(), bundle / "product.json");
    EXPECT_EQ(load_error(), "Не найден product.json: " + (bundle / "product.json").string() +
                                "\nЭто единственный источник имени и версии продукта.");
}

TEST_F(Identity, ClimbFromTheUnitsDirectory) {
    const fs::path root = fs::canonical(make_temp_dir("tree"));
    // The climb starts in l6 itself and looks at five directories: l6, l5, l4, l3 and l2. A file
    // in l1 is therefore out of reach, and the fallback two levels above l6 is l4.
    const fs::path units = root / "l1" / "l2" / "l3" / "l4" / "l5" / "l6";
    fs::create_directories(units);
    // Nothing within five directories: the answer is two levels above the units.
    write_file(root / "l1" / "product.json", "{}");
    EXPECT_EQ(brand::_product_file_from(units), root / "l1" / "l2" / "l3" / "l4" / "product.json");
    write_file(root / "l1" / "l2" / "product.json", "{}");
    EXPECT_EQ(brand::_product_file_from(units), root / "l1" / "l2" / "product.json");
    // The nearest file wins over the one in l2.
    write_file(root / "l1" / "l2" / "l3" / "l4" / "l5" / "product.json", "{}");
    EXPECT_EQ(brand::_product_file_from(units),
              root / "l1" / "l2" / "l3" / "l4" / "l5" / "product.json");
    // A directory of that name does not count while climbing.
    fs::create_directories(units / "product.json");
    EXPECT_EQ(brand::_product_file_from(units),
              root / "l1" / "l2" / "l3" / "l4" / "l5" / "product.json");
    // Links are resolved first: the climb starts from the real directory.
    const fs::path elsewhere = fs::canonical(make_temp_dir("link"));
    fs::create_directory_symlink(units, elsewhere / "units");
    // Bait beside the link: a climb along the path as written would find this file first.
    write_file(elsewhere / "product.json", "{}");
    EXPECT_EQ(brand::_product_file_from(elsewhere / "units"),
              root / "l1" / "l2" / "l3" / "l4" / "l5" / "product.json");
    // The bundle wins over all of them.
    write_file(bundle / "product.json", "{}");
    ScopedEnv env("ORTHAVEL_BUNDLE_DIR", bundle.string());
    EXPECT_EQ(brand::_product_file_from(units), bundle / "product.json");
}

TEST_F(Identity, BundleDirAndBundled) {
    EXPECT_EQ(brand::bundled({"anything"}), std::nullopt);
    {
        // An empty variable counts as unset.
        ScopedEnv empty("ORTHAVEL_BUNDLE_DIR", "");
        EXPECT_EQ(brand::bundle_dir(), std::nullopt);
    }
    // bundle_dir returns the path without checking that it exists; bundled does check and finds
    // nothing there.
    const fs::path missing = bundle / "not-there";
    ScopedEnv env("ORTHAVEL_BUNDLE_DIR", missing.string());
    EXPECT_EQ(brand::bundle_dir(), missing);
    EXPECT_EQ(brand::bundled({"x"}), std::nullopt);

    // Covers the guard above until the end of the test. Guards are destroyed in reverse order, so
    // the outer value is restored last.
    ScopedEnv real("ORTHAVEL_BUNDLE_DIR", bundle.string());
    fs::create_directories(bundle / "orthavel" / "locales");
    write_file(bundle / "locales" / "en.json", "{}");
    write_file(bundle / "file.txt", "");
    EXPECT_EQ(brand::bundled({}), std::nullopt);
    // Both directories exist, so the order of the arguments decides.
    EXPECT_EQ(brand::bundled({"orthavel/locales", "locales"}), bundle / "orthavel/locales");
    EXPECT_EQ(brand::bundled({"nope", "locales"}), bundle / "locales");
    // A plain file is found just like a directory.
    EXPECT_EQ(brand::bundled({"nope", "file.txt"}), bundle / "file.txt");
    EXPECT_EQ(brand::bundled({"nope"}), std::nullopt);
}

TEST_F(Identity, PackageValues) {
    // Unknown names fail without reading the identity file, even a broken one.
    fs::create_directories(bundle / "product.json");
    {
        ScopedEnv env("ORTHAVEL_BUNDLE_DIR", bundle.string());
        try {
            brand::package_value("foo");
            ADD_FAILURE();
        } catch (const brand::MissingAttribute& e) {
            EXPECT_STREQ(e.what(), "module 'orthavel' has no attribute 'foo'");
        }
        // A known name does need the identity file, so here the directory in its place makes it
        // fail.
        EXPECT_THROW(brand::package_value("VERSION"), std::runtime_error);
    }
    // The directory has to go before use can write a file at the same path.
    fs::remove(bundle / "product.json");
    auto env = use(kFull);
    EXPECT_EQ(brand::package_value("PRODUCT_NAME"), "Примерная");
    EXPECT_EQ(brand::package_value("VERSION"), "2.3.4");
    EXPECT_EQ(brand::package_value("__version__"), "2.3.4");
    // The package has its own list of names: the product's name is offered as PRODUCT_NAME, and
    // the getter's name is unknown to it.
    EXPECT_THROW(brand::package_value("NAME"), brand::MissingAttribute);
}
