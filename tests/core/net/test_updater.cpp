/*
 * Takes the updater from its pure rules to real requests: how a version is read and compared,
 * which asset of a release is offered, how a release object becomes a Release, and then the same
 * results over HTTPS from a server started on this machine. Two outcomes are kept apart
 * throughout: an empty optional says there is nothing to offer, UpdateError says the question or
 * the answer could not be used. The addresses are worked out when they are called, so tests that
 * depend on the default host first remove RELEASE_HOST_ENV. A test server has to outlive the
 * requests made to it, and its CA file must be named or its certificate is refused.
 */
#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/platform/brand.h"
#include "support/env.h"
#include "support/https_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace orthavel;
using namespace orthavel::updater;
using nlohmann::json;

// The parts stay text, so their size has no limit, and leading zeros go: 01.002 becomes 1, 2, 0. A
// third part that is absent is 0 and a fourth is dropped. At least two parts joined by a dot are
// needed, and the first number decides: in "build 7, version 1.2.3" that is a lone 7, so the
// result is 0.0.0 although a full version follows.
TEST(Updater, ParseVersionTable) {
    const std::vector<std::pair<std::optional<std::string>, Version>> cases = {
        {"v0.2.0", {"0", "2", "0"}},
        {"0.2.0-rc1", {"0", "2", "0"}},
        {"Release 1.4", {"1", "4", "0"}},
        {"1.2.3.4", {"1", "2", "3"}},
        {"01.002", {"1", "2", "0"}},
        {"  v10.20.30  ", {"10", "20", "30"}},
        {"1", {"0", "0", "0"}},
        {"", {"0", "0", "0"}},
        {std::nullopt, {"0", "0", "0"}},
        {"build 7, version 1.2.3", {"0", "0", "0"}},
        {"99999999999999999999999.1", {"99999999999999999999999", "1", "0"}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_version(text), want) << text.value_or("<none>");
}

TEST(Updater, IsNewerComparesNumbers) {
    // Compared as text, "10" would sort before "9" and this update would never be offered.
    EXPECT_TRUE(is_newer("0.10.0", "0.9.9"));
    // The suffix is lost in parsing, so a release candidate equals its final version and is not
    // newer than it.
    EXPECT_FALSE(is_newer("1.2.0-rc1", "1.2.0"));
    EXPECT_FALSE(is_newer("1.2", "1.2.0"));
    // Text without a version counts as 0.0.0, so a real version beats it, while two such texts are
    // equal.
    EXPECT_TRUE(is_newer("0.0.1", "garbage"));
    EXPECT_FALSE(is_newer("garbage", "garbage"));
    // Both first parts are above the range of a 64-bit integer, so a conversion to a number would
    // overflow; the longer run of digits has to win.
    EXPECT_TRUE(is_newer("100000000000000000000.0", "99999999999999999999.9"));
}

TEST(Updater, PickAssetNeedsTheWholeVersion) {
    // Each entry before the last fails for its own reason: 1.20.0 only begins like 1.2, the text
    // and the number are no objects, the checksum file does not end in .zip, and in app-1.2.zip
    // the version is followed by a dot instead of a dash.
    const json assets = json::parse(R"([
        {"name": "app-1.20.0-win64.zip", "browser_download_url": "https://x/1.20.0.zip"},
        "a text", 17,
        {"name": "app-1.2-win64.zip.sha256", "browser_download_url": "https://x/sha"},
        {"name": "app-1.2.zip", "browser_download_url": "https://x/dot"},
        {"name": "app-1.2-win64.zip", "browser_download_url": "https://x/right.zip"}
    ])");
    EXPECT_EQ(pick_asset(assets, "v1.2"), "https://x/right.zip");
    // The ending is matched without regard to case.
    EXPECT_EQ(
        pick_asset(
            json::parse(R"([{"name":"app-1.2-WIN64.ZIP","browser_download_url":"https://y"}])"),
            "1.2"),
        "https://y");
    // No list and an empty list both mean a release without files, which is no error.
    EXPECT_EQ(pick_asset(json(), "1.2"), std::nullopt);
    EXPECT_EQ(pick_asset(json::array(), "1.2"), std::nullopt);
    // A version that is blank once trimmed picks nothing, even though the list holds a fitting
    // archive.
    EXPECT_EQ(pick_asset(assets, "  "), std::nullopt);
    // The first match decides, even without an address.
    EXPECT_EQ(pick_asset(json::parse(R"([{"name":"a-1.2.zip-1.2-x.zip"},
        {"name":"b-1.2-x.zip","browser_download_url":"https://later"}])"),
                         "1.2"),
              std::nullopt);
    // Only https links are handed on.
    EXPECT_EQ(
        pick_asset(json::parse(R"([{"name":"a-1.2-x.zip","browser_download_url":"http://plain"}])"),
                   "1.2"),
        std::nullopt);
    // Null passes as absent, but a value of another type is a malformed answer and is reported.
    EXPECT_THROW(pick_asset(json(5), "1.2"), UpdateError);
}

TEST(Updater, ParseReleaseReadsTheFields) {
    // An answer that is not an object holds no release, so it gives no value and does not throw.
    EXPECT_EQ(parse_release(json::array(), "0.1.0"), std::nullopt);
    // Without tag_name the version comes from name, a null body becomes empty notes, and a missing
    // html_url becomes the releases page. With no download link, asset_url gives the page, so a
    // caller has an address to open in either case.
    auto r = parse_release(json::parse(R"({"name":"v0.3.0","body":null})"), "0.2.9");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "0.3.0");
    EXPECT_EQ(r->url, RELEASES_PAGE());
    EXPECT_EQ(r->notes, "");
    EXPECT_EQ(r->download_url, std::nullopt);
    EXPECT_EQ(r->asset_url(), RELEASES_PAGE());
    // The same version as the running one is not an update.
    EXPECT_EQ(parse_release(json::parse(R"({"tag_name":"v0.3.0"})"), "0.3.0"), std::nullopt);

    // With both present, tag_name wins over name. The notes lose the blank space at both ends.
    r = parse_release(json::parse(R"({"tag_name":"v2.0.0","name":"ignored",
        "html_url":"https://host/rel/2","body":"\n\n  notes here \n\n",
        "assets":[{"name":"Talvoria-2.0.0-win64.zip","browser_download_url":"https://host/dl.zip"}]})"),
                      "1.0.0");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Release{"2.0.0", "https://host/rel/2", "notes here", "https://host/dl.zip"}));
    EXPECT_EQ(r->asset_url(), "https://host/dl.zip");
    // A page link that is not https falls back to the releases page.
    r = parse_release(json::parse(R"j({"tag_name":"9.0","html_url":"javascript:alert(1)"})j"),
                      "1.0");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, RELEASES_PAGE());
}

TEST(Updater, ConstantsFollowTheIdentity) {
    // A host set in the environment of whoever runs the tests would change RELEASES_API, so it is
    // removed for this scope.
    const testkit::ScopedEnv real_host(RELEASE_HOST_ENV, std::nullopt);
    EXPECT_EQ(RELEASES_PAGE(), brand::PUBLIC_REPO_URL() + "/releases/latest");
    EXPECT_EQ(RELEASES_API(),
              "https://api.github.com/repos/" + brand::PUBLIC_REPO_SLUG() + "/releases/latest");
    EXPECT_EQ(ISSUES_URL(), brand::PUBLIC_REPO_URL() + "/issues");
    EXPECT_EQ(USER_AGENT(), brand::user_agent());
}

TEST(Updater, IsDue) {
    EXPECT_TRUE(is_due(std::nullopt));
    EXPECT_TRUE(is_due(0.0));
    // The interval is one day in seconds and its end is included: after 86400 the check is due,
    // after 86399.5 it is not yet.
    EXPECT_TRUE(is_due(1000.0, 1000.0 + 86400));
    EXPECT_FALSE(is_due(1000.0, 1000.0 + 86399.5));
    EXPECT_FALSE(is_due(1e12)); // a check "in the future": the clock was set back
}

TEST(Updater, FetchLatestThroughAGetter) {
    std::string asked;
    // Takes the place of the network: it notes the address asked for and answers with no value,
    // the same result _get_json gives for a 404.
    auto none = [&](const std::string& url, double) -> std::optional<json> {
        asked = url;
        return std::nullopt;
    };
    EXPECT_EQ(fetch_latest("1.0", TIMEOUT, none), std::nullopt);
    EXPECT_EQ(asked, RELEASES_API());
    // A list parses as JSON but is no release object, so it ends like no answer at all.
    auto list = [](const std::string&, double) -> std::optional<json> { return json::array(); };
    EXPECT_EQ(fetch_latest("1.0", TIMEOUT, list), std::nullopt);
    auto newer = [](const std::string&, double) -> std::optional<json> {
        return json::parse(R"({"tag_name":"v5.0.0"})");
    };
    EXPECT_EQ(fetch_latest("1.0", TIMEOUT, newer)->version, "5.0.0");
}

TEST(Updater, GetJsonAgainstALocalHttpsServer) {
    testkit::HttpsServer server;
    const std::string ca = server.ca_file().string();
    // The body decides, not its declared type: valid JSON is accepted even as text/plain.
    server.route("/ok", {200, {{"Content-Type", "text/plain"}}, R"({"tag_name":"v1"})"});
    server.route("/missing", {404, {}, "nope"});
    server.route("/html", {200, {{"Content-Type", "Text/HTML; charset=UTF-8"}}, "<html></html>"});
    server.route("/empty", {200, {}, ""});
    // Both statuses give the message about the request limit; other refusals name their code.
    for (int status : {403, 429})
        server.route("/limit" + std::to_string(status), {status, {}, "{}"});
    // 201 is a success in HTTP and 304 is no failure either, yet neither is taken as an answer
    // with a release.
    for (int status : {201, 304, 500})
        server.route("/s" + std::to_string(status), {status, {}, "{}"});

    EXPECT_EQ(_get_json(server.url("/ok"), 5, ca), json::parse(R"({"tag_name":"v1"})"));
    // A 404 is no value and not an error.
    EXPECT_EQ(_get_json(server.url("/missing"), 5, ca), std::nullopt);
    // Returns the text of the error so that it can be compared whole; a request that goes through
    // gives a marker that matches none of the expected messages.
    auto message = [&](const std::string& path) {
        try {
            _get_json(server.url(path), 5, ca);
        } catch (const UpdateError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(message("/limit403"), "GitHub временно не отвечает (лимит запросов)");
    EXPECT_EQ(message("/limit429"), "GitHub временно не отвечает (лимит запросов)");
    EXPECT_EQ(message("/s201"), "GitHub ответил кодом 201");
    EXPECT_EQ(message("/s304"), "GitHub ответил кодом 304");
    EXPECT_EQ(message("/s500"), "GitHub ответил кодом 500");
    // The type is shown in lower case whatever the server sent, and the full address is added so
    // that a wrong one can be noticed.
    EXPECT_EQ(message("/html"), "GitHub вернул не JSON (Content-Type: text/html; charset=utf-8) — "
                                "проверьте адрес: " +
                                    server.url("/html"));
    // An empty body is no JSON, and a missing Content-Type is said in words instead of leaving the
    // brackets empty.
    EXPECT_EQ(message("/empty"),
              "GitHub вернул не JSON (Content-Type: не указан) — проверьте адрес: " +
                  server.url("/empty"));

    const auto requests = server.requests();
    // Stops the test here, because front() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().headers.at("accept"), "application/vnd.github+json");
    EXPECT_EQ(requests.front().headers.at("user-agent"), brand::user_agent());

    // Verification stays on: without the test's CA the server is not trusted.
    EXPECT_THROW(_get_json(server.url("/ok"), 5), UpdateError);
    // Plain http is never spoken.
    EXPECT_THROW(_get_json("http://127.0.0.1:" + std::to_string(server.port()) + "/ok", 5, ca),
                 UpdateError);
}

// Whether this process has a library of that name mapped now.
bool mapped(const std::string& library) {
    // Linux lists the mappings of the process here, one to a line with the path of the mapped
    // file, so a part of the file name is enough to find a library.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(library) != std::string::npos)
            return true;
    return false;
}

// A window asks for a release once a day: the check is made in a process of the program started
// anew, so the HTTPS library and what it brings, part of which stays loaded once used (p11-kit
// here), never load into this one, whatever the answer.
TEST(Updater, AReleaseCheckLoadsNoHttpsLibraryHere) {
    testkit::HttpsServer server;
    const std::string ca = server.ca_file().string();
    server.route("/ok", {200, {{"Content-Type", "application/json"}}, R"({"tag_name":"v1"})"});
    server.route("/s500", {500, {}, "{}"});
    // The second round repeats the success, the bad status and the refused certificate, so
    // something left loaded by an earlier call would also be seen.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(_get_json(server.url("/ok"), 5, ca), json::parse(R"({"tag_name":"v1"})"));
        EXPECT_THROW(_get_json(server.url("/s500"), 5, ca), UpdateError);
        EXPECT_THROW(_get_json(server.url("/ok"), 5), UpdateError) << "not trusted";
        // The slash ties the match to the start of a file name. The last entry has no .so, so
        // names with a version before the suffix match too.
        for (const char* library : {"/libcurl.so", "/libp11-kit.so", "/libldap"})
            EXPECT_FALSE(mapped(library)) << library << ", round " << round;
    }
}

TEST(Updater, TheReleaseHostCanBeMovedToAnotherHttpsHostThatIsVerified) {
    // Covers the whole test: the guards in the blocks below set the variable and put it back to
    // unset when they end, which the last check relies on.
    const testkit::ScopedEnv real_host(RELEASE_HOST_ENV, std::nullopt);
    testkit::HttpsServer server;
    const std::string path = "/repos/" + brand::PUBLIC_REPO_SLUG() + "/releases/latest";
    server.route(path,
                 {200,
                  {{"Content-Type", "application/json"}},
                  R"({"tag_name":"v99.1.0","html_url":"https://127.0.0.1/rel","body":"- a"})"});
    {
        // The host ends in a slash here and has none in the next block; the address must come out
        // without a doubled slash.
        testkit::ScopedEnv host(RELEASE_HOST_ENV, server.url("/"));
        // fetch_latest is called without a CA argument, so the authority is named through the
        // environment.
        testkit::ScopedEnv ca(curl_lib::CA_BUNDLE_ENV, server.ca_file().string());
        EXPECT_EQ(RELEASES_API(), server.url(path));
        const auto latest = fetch_latest("1.0.0");
        ASSERT_TRUE(latest);
        EXPECT_EQ(*latest, (Release{"99.1.0", "https://127.0.0.1/rel", "- a", std::nullopt}));
        // One call makes exactly one request. This must be checked before the next fetch_latest,
        // which adds another.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests().front().path, path);
        EXPECT_EQ(server.requests().front().headers.at("user-agent"), brand::user_agent());
        // The running version or a newer one: nothing to offer.
        EXPECT_EQ(fetch_latest("99.1.0"), std::nullopt);
    }
    {
        // Verification stays on: without the named authorities the host is not trusted.
        testkit::ScopedEnv host(RELEASE_HOST_ENV, server.url(""));
        EXPECT_THROW(fetch_latest("1.0.0"), UpdateError);
    }
    {
        // A plain http host is never spoken to.
        testkit::ScopedEnv host(RELEASE_HOST_ENV,
                                "http://127.0.0.1:" + std::to_string(server.port()));
        testkit::ScopedEnv ca(curl_lib::CA_BUNDLE_ENV, server.ca_file().string());
        // The count is taken first because the server already holds requests from above; an
        // unchanged count shows that none was recorded for the refused host.
        const size_t before = server.requests().size();
        EXPECT_THROW(fetch_latest("1.0.0"), UpdateError);
        EXPECT_EQ(server.requests().size(), before);
    }
    // With the guards gone the default host is back, so the address is not kept from an earlier
    // call.
    EXPECT_EQ(RELEASES_API(),
              "https://api.github.com/repos/" + brand::PUBLIC_REPO_SLUG() + "/releases/latest");
}

TEST(Updater, AnAnswerNestedTooDeepIsNoJson) {
    // The brackets are balanced, so the text is valid by grammar and only its depth is at fault. A
    // reader that recurses 100000 levels could exhaust the stack, which no catch can handle.
    const std::string deep = R"({"tag_name": "v9", "assets": )" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    try {
        _read_answer(deep, "application/json", "https://example.invalid/latest");
        ADD_FAILURE() << "read";
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()), "GitHub вернул не JSON (Content-Type: application/json) "
                                         "— проверьте адрес: https://example.invalid/latest");
    }
    // The counterpart: a shallow answer is read, even with an empty content type.
    EXPECT_EQ(_read_answer(R"({"tag_name": "v9"})", "", "https://example.invalid/latest"),
              json::parse(R"({"tag_name": "v9"})"));
}

TEST(Updater, SummaryLines) {
    // left is the number of list items that did not fit under limit.
    struct Case {
        std::string notes;
        long long limit;
        std::string text;
        long long left;
    };
    // A mark of -, * or + needs a space after it to start an item; other lines, like "-c", join
    // the item above. A blank line or a heading ends that joining, and seven hashes make no
    // heading. Six items with limit 4 give four lines and left 2; limit 0 gives no text and counts
    // all three. Notes without items give their first paragraph.
    const std::vector<Case> cases = {
        {"- one\n  wrapped\nagain\n- two", 4, "- one wrapped again\n- two", 0},
        {"* a\n+ b\n-c\n  - nested", 4, "- a\n- b -c\n- nested", 0},
        {"- a\n1. Install", 4, "- a 1. Install", 0},
        {"- a\n\n1. Install", 4, "- a", 0},
        {"- a\n## Install\nmore", 4, "- a", 0},
        {"- a\n####### not a heading", 4, "- a ####### not a heading", 0},
        {"- a\n---\n- b\n| t |\n> q\n```\n=== x", 4, "- a\n- b", 0},
        {"- a\n\n   indented text", 4, "- a", 0},
        {"- 1\n- 2\n- 3\n- 4\n- 5\n- 6", 4, "- 1\n- 2\n- 3\n- 4", 2},
        {"- 1\n- 2\n- 3", 4, "- 1\n- 2\n- 3", 0},
        {"- 1\n- 2\n- 3", 0, "", 3},
        {"Summary line\nsecond\n\nrest", 4, "Summary line\nsecond", 0},
        {"  \n\t ", 4, "", 0},
        {"", 4, "", 0},
        {"first\r\nsecond\r\n\r\nthird", 4, "first\r\nsecond\r\n\r\nthird", 0},
        {"- set <lang> & **bold** `code` [l](u)", 4,
         "- set &lt;lang&gt; &amp; **bold** `code` [l](u)", 0},
    };
    for (const auto& c : cases) {
        auto [text, left] = summary_lines(c.notes, c.limit);
        EXPECT_EQ(text, c.text) << c.notes;
        EXPECT_EQ(left, c.left) << c.notes;
    }
    // Quotes pass unchanged, and the entities made from the angle brackets are not escaped a
    // second time.
    EXPECT_EQ(_escape("\"a\" & <b>"), "\"a\" &amp; &lt;b&gt;");
}
