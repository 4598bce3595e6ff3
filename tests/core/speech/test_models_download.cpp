// Model downloads from a local HTTPS server: progress, retries, certificates, redirects,
// hostile and damaged archives, and the unpacking.
#include "orthavel/core/speech/models.h"

#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/net/curl_lib.h"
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
using namespace models_fixture;

using testkit::ConsoleCapture;

namespace {

// Counts occurrences that don't overlap: after a hit the search resumes behind it, so "aa" is
// found once in "aaa". The part must not be empty, because an empty one would be found at the same
// position for ever.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size())
        ++n;
    return n;
}

// Compresses the whole text with a single deflate call. That works because the output buffer is
// sized from deflateBound before the call, so Z_FINISH has room to write the stream to its end.
// The buffer is then cut to total_out, the bytes really written.
std::string gzip(const std::string& data) {
    z_stream zs{};
    // Window bits of 31 are 15 for the largest window plus 16, which asks zlib for a gzip header
    // and trailer instead of its own. A body sent as Content-Encoding gzip needs that wrapper.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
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
    // Affects the uncompressed size alone; the compressed size in the headers stays that of the
    // data.
    std::uint64_t declared = 0; // 0: the data's own size
};

// Builds the archive in two strings side by side: body takes a local header and the data for each
// entry, central takes the matching directory record. The end record goes last, since it needs the
// final lengths of both.
std::string raw_zip(const std::vector<RawEntry>& entries) {
    // Appends the lowest bytes of v, least significant first, as ZIP stores its numbers: 0x0800 in
    // 2 bytes becomes 00 08.
    const auto le = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string body, central;
    for (const auto& e : entries) {
        const std::uint64_t size = e.declared ? e.declared : e.data.size();
        // The comparison includes 0xFFFFFFFF itself, because that value in a 32-bit size field is
        // the marker for "look in the ZIP64 extra field" and can't stand for a real size.
        const bool big = size >= 0xFFFFFFFFull;
        // Taken over the bytes really held, so an entry with a false size still has a matching
        // checksum and the size is its one lie.
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                               static_cast<uInt>(e.data.size()));
        std::string extra;
        if (big) {
            // The ZIP64 block is its id, its length of 16, then two 8-byte sizes, uncompressed
            // before compressed. The ordinary header below has them the other way round.
            le(extra, 0x0001, 2);
            le(extra, 16, 2);
            le(extra, size, 8);
            le(extra, e.data.size(), 8);
        }
        // Must be read before this entry is appended to body: it is where the local header starts,
        // and the directory record points back to it.
        const std::uint64_t offset = body.size();
        // Holds the run of fields that local and central headers share, from the version needed to
        // the length of the extra field, so both copies are sure to agree.
        std::string head;
        // Version 4.5 is the one that brought ZIP64; 2.0 is enough for the other entries.
        le(head, big ? 45 : 20, 2); // version needed
        le(head, 0x0800, 2);        // UTF-8 name
        le(head, 0, 2);             // stored
        le(head, 0, 4);             // time and date
        le(head, crc, 4);
        // Compressed size first, then the uncompressed one. For a big entry both carry the marker,
        // as the extra field supplies both.
        le(head, big ? 0xFFFFFFFFull : e.data.size(), 4);
        le(head, big ? 0xFFFFFFFFull : size, 4);
        le(head, e.name.size(), 2);
        le(head, extra.size(), 2);
        body += std::string("PK\x03\x04", 4) + head + e.name + extra + e.data;
        central += std::string("PK\x01\x02", 4);
        le(central, 0x0317, 2); // made by: Unix
        central += head;
        le(central, 0, 2); // comment
        le(central, 0, 2); // disk
        le(central, 0, 2); // internal attributes
        // The upper half of the external attributes is the Unix mode, here a regular file with
        // rw-r--r--. It is read that way because "made by" above names Unix.
        le(central, 0100644u << 16, 4);
        // Four bytes are enough: only the declared size is ever huge, while the data held is
        // small. For the same reason the archive needs no ZIP64 end record.
        le(central, offset, 4);
        central += e.name + extra;
    }
    std::string end("PK\x05\x06", 4);
    // Two 2-byte disk numbers written as one zero.
    le(end, 0, 4);
    // The entry count is written twice, for this disk and for the whole archive, which are the
    // same in a single-file archive.
    le(end, entries.size(), 2);
    le(end, entries.size(), 2);
    le(end, central.size(), 4);
    // The directory follows body directly, so the length of body is the directory's offset.
    le(end, body.size(), 4);
    le(end, 0, 2);
    return body + central + end;
}

} // namespace

// ---- Download --------------------------------------------------------------------------

TEST_F(Download, FetchesUnpacksAndReportsProgress) {
    server.route(SMALL_RU_PATH, ok(archive));
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // Has to exist before the download starts, since the exact console text is compared below.
    // With a callback given, that text has no percentage line: progress goes to the callback
    // instead.
    ConsoleCapture out;
    const fs::path got =
        models::download_model("ru", "small", std::nullopt,
                               [&](std::int64_t r, std::int64_t t) { calls.emplace_back(r, t); });
    const fs::path expected = models::DOWNLOAD_MODEL_DIR() / SMALL_RU;
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(models::validate_model_dir(got).empty());
    ASSERT_FALSE(calls.empty());
    const auto size = static_cast<std::int64_t>(archive.size());
    // The last report must have received and total both equal to the archive's size, so a caller
    // can take equality as the end.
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

// The size argument is left out too, and the small model is fetched. The archive fits in one
// chunk, so the percentage is drawn once, at 100, and a line feed closes it before the unpacking
// message.
TEST_F(Download, ConsolePercentageWithoutCallback) {
    server.route(SMALL_RU_PATH, ok(archive));
    ConsoleCapture out;
    models::download_model("ru");
    EXPECT_EQ(out.out(), "Скачиваю: " + url() +
                             "\n\r  100%  (0 МБ)\nРаспаковка...\nМодель готова: " +
                             (models::DOWNLOAD_MODEL_DIR() / SMALL_RU).string() + "\n");
}

// The padding keeps the archive a little above 3 MiB, which makes four chunks. It is noise because
// data that compresses well could shrink the archive and change the number of redraws.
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
    // Each redraw starts with one carriage return, so four of them mean one redraw per chunk and
    // no repeats.
    EXPECT_EQ(count_of(text, "\r"), 4);
}

// The model is already in the directory passed in, so the call returns that path and ends before
// any network work. No route is set up for it.
TEST_F(Download, AlreadyInstalledMakesNoRequest) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, SMALL_RU);
    ConsoleCapture out;
    EXPECT_EQ(models::download_model("ru", "small", Dirs{place}), place / SMALL_RU);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(out.out(), "Модель уже установлена: " + (place / SMALL_RU).string() + "\n");
}

// The lookup goes by size as well as language: a large Russian model does not satisfy a request
// for the small one. The new model lands in the directory asked for and the large one is left
// alone.
TEST_F(Download, OtherSizeInstalledDownloadsNextToIt) {
    const fs::path place = make_temp_dir("place");
    fake_model(place, LARGE_RU);
    server.route(SMALL_RU_PATH, ok(archive));
    ConsoleCapture out;
    EXPECT_EQ(models::download_model("ru", "small", Dirs{place}), place / SMALL_RU);
    EXPECT_TRUE(fs::exists(place / LARGE_RU));
    EXPECT_EQ(requests_for(SMALL_RU_PATH), 1u);
}

// Covers both ways to ask for something not on offer: a language that isn't known, and a language
// with a size it doesn't have. The error must come from the lookup, so the server sees nothing.
TEST_F(Download, UnknownLanguageFailsBeforeTheNetwork) {
    ConsoleCapture out;
    EXPECT_THROW(models::download_model("xx"), models::ModelNotAvailableError);
    EXPECT_THROW(models::download_model("ar", "small"), models::ModelNotAvailableError);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, ShortBodyIsRetriedAndReported) {
    testkit::HttpResponse cut = ok(archive);
    // The body ends after 100 bytes while the full length is still announced; the download notices
    // by comparing the two numbers.
    cut.cut_after = 100;
    server.route(SMALL_RU_PATH, cut);
    ConsoleCapture out;
    const std::string loss =
        "скачано 100 байт, ожидалось " + std::to_string(archive.size()) + " — обрыв";
    EXPECT_EQ(stop_message([&] { models::download_model("ru"); }),
              "Не удалось скачать модель: " + loss);
    const std::string text = out.out();
    // Three attempts but only two retry notices: the third failure is not announced as a retry,
    // its reason becomes the text of the exception.
    EXPECT_EQ(count_of(text, "Скачиваю: " + url() + "\n"), 3);
    EXPECT_NE(text.find("  не получилось (" + loss + "), попытка 1/3…\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  не получилось (" + loss + "), попытка 2/3…\n"), std::string::npos);
    EXPECT_EQ(text.find("попытка 3/3"), std::string::npos);
    EXPECT_TRUE(leftovers(models::DOWNLOAD_MODEL_DIR()).empty());
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

// No route is registered for the model, so the server answers 404. That is retried like a broken
// transfer: three requests, two notices, then the exception.
TEST_F(Download, NotFoundIsTriedThreeTimes) {
    ConsoleCapture out;
    const std::string message = stop_message([&] { models::download_model("ru"); });
    // rfind with position 0 can match only at the start, so this tests the prefix. The wording
    // after it is left open apart from the status code.
    EXPECT_EQ(message.rfind("Не удалось скачать модель: ", 0), 0u) << message;
    EXPECT_NE(message.find("404"), std::string::npos) << message;
    EXPECT_EQ(requests_for(SMALL_RU_PATH), 3u);
    EXPECT_EQ(count_of(out.out(), "Скачиваю: " + url() + "\n"), 3);
    EXPECT_EQ(count_of(out.out(), "  не получилось ("), 2);
    EXPECT_TRUE(leftovers(models::DOWNLOAD_MODEL_DIR()).empty());
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

// A successful status with no bytes counts as a failed attempt, so it is retried rather than
// handed to the unpacking.
TEST_F(Download, EmptyBodyFails) {
    server.route(SMALL_RU_PATH, ok(""));
    ConsoleCapture out;
    EXPECT_EQ(stop_message([&] { models::download_model("ru"); }),
              "Не удалось скачать модель: пустой ответ сервера");
    const std::string text = out.out();
    // The second line feed closes the percentage line, which stays empty because no chunk arrived
    // to draw it.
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
    // The first request gets the 503 and the second the archive, so exactly one retry notice and
    // two requests are expected.
    server.route_sequence(SMALL_RU_PATH, {failing, ok(archive)});
    ConsoleCapture out;
    EXPECT_EQ(models::download_model("ru"), models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
    EXPECT_EQ(count_of(out.out(), "), попытка 1/3…\n"), 1);
    EXPECT_EQ(requests_for(SMALL_RU_PATH), 2u);
}

// The Content-Length of a coded body counts compressed bytes, while the callback counts decoded
// ones. The two can't be compared, so the total is reported as 0, meaning unknown, and the length
// check must not reject the body either.
TEST_F(Download, ContentCodingHidesTheTotal) {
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
    // The received count ends at the decoded size, not at the length of the gzip stream that was
    // sent.
    EXPECT_EQ(last, static_cast<std::int64_t>(archive.size()));
    EXPECT_TRUE(models::validate_model_dir(models::DOWNLOAD_MODEL_DIR() / SMALL_RU).empty());

    // Without a callback no percentage is shown, only the line feed.
    fs::remove_all(models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
    // The model was removed just above because an installed one would end the second call before
    // any request.
    ConsoleCapture quiet;
    models::download_model("ru");
    EXPECT_EQ(quiet.out().find('\r'), std::string::npos);
    EXPECT_NE(quiet.out().find(url() + "\n\nРаспаковка...\n"), std::string::npos) << quiet.out();
}

// The archive is a little over 2.5 MiB, that is three chunks, so there is more to come when the
// flag is set after the first.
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
                         // The download holds a pointer to this flag, so setting it from inside
                         // the callback is seen before the next chunk is reported.
                         stop = true;
                     },
                     &stop),
                 models::DownloadCancelled);
    // One report of 1048576 bytes and no more. A cancelled download is also not a failed attempt:
    // the checks below want a single start line and no retry notice.
    EXPECT_EQ(seen, std::vector<std::int64_t>{1048576});
    EXPECT_EQ(count_of(out.out(), "Скачиваю: "), 1);
    EXPECT_EQ(out.out().find("не получилось"), std::string::npos);
    EXPECT_TRUE(leftovers(models::DOWNLOAD_MODEL_DIR()).empty());
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

TEST_F(Download, CancelledMessageIsEmpty) {
    EXPECT_STREQ(models::DownloadCancelled().what(), "");
}

TEST_F(Download, CertificateIsVerified) {
    server.route(SMALL_RU_PATH, ok(archive));
    // Takes away the setting that makes the test server's certificate acceptable. The route serves
    // a good archive, so the failure has to come from the certificate check.
    ScopedEnv no_ca(curl_lib::CA_BUNDLE_ENV, std::nullopt);
    ConsoleCapture out;
    const std::string message = stop_message([&] { models::download_model("ru"); });
    // Only the prefix is compared, as the rest describes the TLS failure in words this test
    // doesn't fix.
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
    // The message itself is not checked. What counts is that the redirect target gets no request
    // and no model is installed.
    stop_message([&] { models::download_model("ru"); });
    EXPECT_EQ(requests_for("/plain.zip"), 0u);
    EXPECT_FALSE(fs::exists(models::DOWNLOAD_MODEL_DIR() / SMALL_RU));
}

// The install directory is named after the model asked for, not after the file that was finally
// fetched, here mirror.zip.
TEST_F(Download, RedirectWithinHttpsIsFollowed) {
    testkit::HttpResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", server.url("/mirror.zip")}};
    server.route(SMALL_RU_PATH, moved);
    server.route("/mirror.zip", ok(archive));
    ConsoleCapture out;
    EXPECT_EQ(models::download_model("ru"), models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
}

TEST_F(Download, UnwritableTargetFallsBackAndIsFoundLater) {
    // A regular file stands where a parent directory is needed, so the target can't be created
    // whatever the user's rights. Permission bits alone would not stop root.
    write_file(testkit::home() / "plain", "x");
    const Dirs asked{testkit::home() / "plain" / "models"};
    server.route(SMALL_RU_PATH, ok(archive));
    ConsoleCapture out;
    const fs::path got = models::download_model("ru", "small", asked);
    EXPECT_EQ(got, models::DOWNLOAD_MODEL_DIR() / SMALL_RU);
    // The next lookup through the same argument finds it, so it is not fetched again.
    EXPECT_EQ(models::find_model(asked, "ru", "small"), got);
    EXPECT_EQ(models::download_model("ru", "small", asked), got);
    // Two downloads with the same unusable directory cost one request, because the lookup also
    // searches the fallback directory.
    EXPECT_EQ(requests_for(SMALL_RU_PATH), 1u);
    // A writable directory is searched alone.
    EXPECT_EQ(models::_as_dirs(Dirs{testkit::home()}), Dirs{testkit::home()});
}

TEST_F(Download, HostileArchiveIsRefusedAndNothingStays) {
    const fs::path src = make_temp_dir("src2");
    fake_model(src, SMALL_RU);
    // The archive holds a complete model plus one entry that climbs out. The whole archive must be
    // refused, not just that entry skipped, so the target stays empty.
    server.route(SMALL_RU_PATH, ok(zip_model(src / SMALL_RU, SMALL_RU, {{"../escape.txt", "x"}})));
    const fs::path target = make_temp_dir("target");
    ConsoleCapture out;
    EXPECT_EQ(stop_message([&] { models::download_model("ru", "small", Dirs{target}); }),
              "Небезопасный путь в архиве модели: ../escape.txt");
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
    // A marker file: the directory must list exactly this one afterwards, which catches both files
    // added and files deleted.
    write_file(outside / "keep.txt", "stay");
    const std::string unsafe = "Небезопасный путь в архиве модели: ";
    // The length is given because a C string would end at the NUL. The count is 5 for "/am/x", 1
    // for the NUL, 10 for "/../../../" and 10 for "escape.txt". A check that stopped at the NUL
    // would see only a harmless path inside the model.
    const std::string nul_name = top + std::string("/am/x\0/../../../escape.txt", 26);
    std::vector<RawEntry> raw;
    // raw_zip takes its entries by hand, so the model's files are copied in first. The archives
    // built on them then have one thing wrong each.
    for (const char* f :
         {"am/final.mdl", "conf/mfcc.conf", "graph/phones/word_boundary.int", "graph/HCLG.fst"})
        raw.push_back({top + "/" + f, read_file(model / f)});
    std::vector<RawEntry> with_nul = raw;
    with_nul.push_back({nul_name, "x"});
    std::vector<RawEntry> lying = raw;
    // Holds 3000 bytes and declares 1000. A stored entry has equal sizes, so this is reported as
    // damage and not as a bad path.
    lying.push_back({top + "/graph/more.fst", std::string(3000, 'z'), 1000});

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
        // A fresh target for each case, so that neither files nor an installed model from an
        // earlier one can affect the result.
        const fs::path target = make_temp_dir("target");
        server.route(SMALL_RU_PATH, ok(c.archive));
        ConsoleCapture out;
        const std::string message =
            stop_message([&] { models::download_model("ru", "small", Dirs{target}); });
        // A message that ends in ": " is a prefix to be followed by the unpacker's own detail; the
        // others end in the entry's name and must match in full.
        if (c.message.ends_with(": "))
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        else
            EXPECT_EQ(message, c.message);
        EXPECT_TRUE(fs::is_empty(target)) << leftovers(target).size();
        // One level up is where "../escape.txt" would land. Two levels up is where the backslash
        // name would, if backslashes were taken as separators.
        EXPECT_FALSE(fs::exists(target.parent_path() / "escape.txt"));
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
    // The link has the very name the model will be installed under. It leads to a directory
    // without a model, so nothing counts as installed and the download goes ahead.
    fs::create_directory_symlink(outside, target / SMALL_RU);
    server.route(SMALL_RU_PATH, ok(archive));
    ConsoleCapture out;
    EXPECT_EQ(models::download_model("ru", "small", Dirs{target}), target / SMALL_RU);
    EXPECT_FALSE(fs::is_symlink(target / SMALL_RU));
    EXPECT_TRUE(models::validate_model_dir(target / SMALL_RU).empty());
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(outside))
        kept.push_back(e.path().filename());
    // The outside directory must neither gain the model's files nor lose its own: replacing the
    // link means removing the link, not what it points to.
    EXPECT_EQ(kept, std::vector<fs::path>{"keep.txt"});
    EXPECT_EQ(read_file(outside / "keep.txt"), "stay");
}

TEST_F(Download, EntriesOutsideTheModelNeverReachTheModelsDirectory) {
    const fs::path src = make_temp_dir("src2");
    fake_model(src, SMALL_RU);
    // stray.txt lies beside the model's directory in the archive. Its path doesn't climb out, so
    // the download succeeds and the entry is simply not installed.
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
        // The first part of the result is the number of files unpacked, one for each entry. This
        // proves raw_zip's format, so the refusal below can't be blamed on a malformed archive.
        EXPECT_EQ(zipnames::extract_members(reader, out, models::MAX_UNPACKED_BYTES).first, 4);
    }
    // Declares 9663676416 bytes, over the limit of 8589934592, but holds 4. Unpacking would never
    // reach the limit, so the refusal has to come from the declared size. A value this large also
    // takes the ZIP64 path in raw_zip.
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
    // The transfer is complete and of the right length, so the download itself succeeds. The
    // failure comes from opening the archive, hence a different message prefix from the network
    // errors.
    server.route(SMALL_RU_PATH, ok(std::string(5000, 'j')));
    const fs::path target = make_temp_dir("target");
    ConsoleCapture out;
    const std::string message =
        stop_message([&] { models::download_model("ru", "small", Dirs{target}); });
    EXPECT_EQ(message.rfind("Архив модели повреждён: ", 0), 0u) << message;
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Download, IncompleteModelIsRemoved) {
    const fs::path src = make_temp_dir("src2");
    fake_model(src, SMALL_RU);
    // The last argument leaves a required file out of the archive. The unpacking works, and it is
    // the check of the unpacked model that fails, names the file and leaves nothing in the target.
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
    // A directory with the model's name but without its files. It must be replaced as a whole:
    // merging the new files into it would keep leftover.txt.
    write_file(target / SMALL_RU / "leftover.txt", "old");
    const fs::path zip = make_temp_dir("z") / "m.zip";
    write_file(zip, archive);
    ConsoleCapture out;
    models::_extract_verified(zip, target, SMALL_RU);
    EXPECT_FALSE(fs::exists(target / SMALL_RU / "leftover.txt"));
    EXPECT_TRUE(models::validate_model_dir(target / SMALL_RU).empty());
    // The archive belongs to the caller and is still there after the unpacking.
    EXPECT_TRUE(fs::exists(zip));
    EXPECT_EQ(out.out(), "Распаковка...\n");
}

TEST_F(Download, AStopFoundWhileUnpackingInstallsNothingAndLeavesNothing) {
    const fs::path zip = make_temp_dir("z") / "m.zip";
    write_file(zip, archive);
    const fs::path target = make_temp_dir("target");
    write_file(target / SMALL_RU / "am" / "final.mdl", "the copy before");
    // Set before the call, so the stop is found during the unpacking with no download involved.
    const models::StopFlag stop{true};
    ConsoleCapture out;
    EXPECT_THROW(models::_extract_verified(zip, target, SMALL_RU, &stop),
                 models::DownloadCancelled);
    // The earlier copy may be given up only once the new one is complete, so a stop must leave it
    // as it was.
    EXPECT_EQ(read_file(target / SMALL_RU / "am" / "final.mdl"), "the copy before");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(target))
        left.push_back(e.path().filename());
    // The target's whole listing is compared, so a half-unpacked working directory left behind
    // would fail the test.
    EXPECT_EQ(left, std::vector<fs::path>{SMALL_RU});
}
