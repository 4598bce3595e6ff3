// The history store's records: adding, listing and searching, the list line, cues, and the
// recordings of entries with their deletion.
#include "orthavel/core/history/storage.h"

#include "orthavel/core/audio/audio_sink.h"
#include "support/env.h"
#include "support/storage_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

using namespace storage_fixture;

namespace {

// Keeps the order of the rows, so a comparison with a literal list checks the sorting as well as
// the membership. A row without "id" makes at() throw, which fails the test.
std::vector<std::int64_t> ids_of(const std::vector<Row>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows)
        out.push_back(r.at("id").get<std::int64_t>());
    return out;
}

} // namespace

// ---- Records ----------------------------------------------------------------------------

TEST(StorageRecords, MinimalEntryStoresDefaultsAndTheTimeOfSaving) {
    Storage store(fresh_db());
    const auto id = store.add(entry("mic", "привет"));
    EXPECT_EQ(id, 1);
    const auto row = store.get(id);
    // An ASSERT, because the next lines dereference the result and an empty one has to end the
    // test here.
    ASSERT_TRUE(row);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *row)
        keys.push_back(k);
    // The matcher ignores order but fails on a missing column as well as on an unexpected one, so
    // a schema change has to be matched in ALL_COLUMNS.
    EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(ALL_COLUMNS));
    // regex_match needs the whole string to fit, so fractions of a second or a zone suffix would
    // fail. Only the shape is checked, since the time itself depends on when the test runs.
    EXPECT_TRUE(std::regex_match(row->at("created_at").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    // A field the caller left unset comes back as null, not as empty text. The next test sets
    // audio_path to "" and expects it to stay "".
    for (const char* col :
         {"source", "lang", "model_size", "model_name", "device", "output_path", "audio_path"})
        EXPECT_TRUE(row->at(col).is_null()) << col;
    // The type is checked apart from the value because JSON numbers compare by value: an integer 0
    // would equal 0.0 and slip through the next line.
    EXPECT_TRUE(row->at("audio_s").is_number_float());
    EXPECT_EQ(row->at("audio_s").get<double>(), 0.0);
    EXPECT_TRUE(row->at("chars").is_number_integer());
    // The word has 6 letters but takes 12 bytes in UTF-8, so a byte count would show up as 12.
    EXPECT_EQ(row->at("chars"), 6); // code points, not bytes
    EXPECT_EQ(row->at("kind"), "mic");
    EXPECT_EQ(row->at("text"), "привет");
    EXPECT_EQ(row->at("id"), id);
}

TEST(StorageRecords, AllFieldsAreStoredAndIdAndExtraIgnored) {
    Storage store(fresh_db());
    Entry e = entry("file", "");
    e.created_at = "2024-03-05T14:07:09";
    e.source = "/in/a.wav";
    e.audio_path = "";
    e.lang = "ru";
    e.model_size = "small";
    e.model_name = "vosk-model-small-ru";
    e.device = "USB Mic";
    e.audio_s = 12.3456;
    e.output_path = "/out/a.txt";
    // The id and the extra map are not input for add(). The store hands out its own id, and the
    // column count at the end of the test shows that the key "k" did not become part of the row.
    e.id = 77;
    e.extra = {{"k", 1}};
    const auto id = store.add(e);
    EXPECT_NE(id, 77);
    const Row row = *store.get(id);
    EXPECT_EQ(row.at("created_at"), "2024-03-05T14:07:09");
    EXPECT_EQ(row.at("source"), "/in/a.wav");
    EXPECT_EQ(row.at("audio_path"), ""); // empty text is not NULL
    EXPECT_EQ(row.at("lang"), "ru");
    EXPECT_EQ(row.at("model_size"), "small");
    EXPECT_EQ(row.at("model_name"), "vosk-model-small-ru");
    EXPECT_EQ(row.at("device"), "USB Mic");
    // 12.3456 is rounded to hundredths on its way into the store, hence 12.35.
    EXPECT_EQ(row.at("audio_s").get<double>(), 12.35);
    EXPECT_EQ(row.at("output_path"), "/out/a.txt");
    EXPECT_EQ(row.at("text"), "");
    EXPECT_EQ(row.at("chars"), 0);
    EXPECT_EQ(row.size(), ALL_COLUMNS.size());
}

TEST(StorageRecords, EmptyCreatedAtMeansNow) {
    Storage store(fresh_db());
    Entry e = entry("mic", "x");
    // For created_at an empty string counts as absent and is replaced by the current time, unlike
    // audio_path, where empty text is kept as it is.
    e.created_at = "";
    const auto row = store.get(store.add(e));
    EXPECT_TRUE(std::regex_match(row->at("created_at").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

// Ties are judged on the exact binary value. 0.125 and 0.375 are exact, so they are true ties and
// go to the even digit: 0.12 and 0.38. 2.675 is held as slightly less than it reads and gives
// 2.67, and -1.005 lies just nearer to zero and gives -1.0. Multiplying by 100 before rounding
// could turn such near-ties into ties and change the result.
TEST(StorageRecords, AudioSecondsRoundToHundredthsHalfEven) {
    Storage store(fresh_db());
    const std::vector<std::pair<double, double>> cases = {
        {12.3456, 12.35}, {2.675, 2.67}, {0.125, 0.12}, {0.375, 0.38}, {-1.005, -1.0}, {3.0, 3.0}};
    for (const auto& [in, out] : cases) {
        Entry e = entry("mic", "x");
        e.audio_s = in;
        EXPECT_EQ(store.get(store.add(e))->at("audio_s").get<double>(), out) << in;
    }
    const fs::path db = store.path;
    // Reads the column past the store, to show that the rounded value is what was written and not
    // something computed on reading. Ids start at 1 in a fresh database, so id 2 is the second
    // case, 2.675.
    EXPECT_EQ(trimmed(sql(db, "SELECT audio_s FROM transcriptions WHERE id = 2;")), "2.67");
}

// The newest entry is the one deleted, since that is the case where SQLite would give a plain
// rowid out again. With ids 1 and 2 in use and 2 deleted, the next entry has to get 3, so an id
// remembered elsewhere cannot come to mean another entry.
TEST(StorageRecords, IdsAreNeverReused) {
    Storage store(fresh_db());
    store.add(entry("mic", "a"));
    const auto second = store.add(entry("mic", "b"));
    EXPECT_TRUE(store.delete_(second));
    EXPECT_EQ(store.add(entry("mic", "c")), second + 1);
    EXPECT_FALSE(store.get(second));
}

TEST(StorageRecords, LimitReplacesImpossibleValuesWithAWarning) {
    EXPECT_EQ(Storage::_limit(1), 1);
    EXPECT_EQ(Storage::_limit(1000), 1000);
    for (const int bad : {0, -1}) {
        ::testing::internal::CaptureStderr();
        // The call has to run between the start of the capture and its reading. GoogleTest allows
        // one stderr capture at a time, so each pass of the loop ends its own before the next
        // begins.
        EXPECT_EQ(Storage::_limit(bad), 20);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "limit=" + std::to_string(bad) +
                      " — столько не бывает, показываю последние 20\n");
    }
}

// The text is trimmed, then a backslash, percent sign or underscore each gets one backslash in
// front, and the result is wrapped in percent signs. Letter case is left alone here. No text, or
// nothing but white space, gives "%%", which matches any text.
TEST(StorageRecords, LikePatternEscapesWildcards) {
    EXPECT_EQ(Storage::_like_pattern(std::nullopt), "%%");
    EXPECT_EQ(Storage::_like_pattern("   \t\n "), "%%");
    EXPECT_EQ(Storage::_like_pattern("  Мир "), "%Мир%");
    EXPECT_EQ(Storage::_like_pattern("50%_off\\x"), "%50\\%\\_off\\\\x%");
    // Input of a backslash and a percent sign. The backslash becomes two and the percent sign gets
    // one of its own, five characters between the outer signs counted with the closing one.
    // Escaping the percent sign first and the backslashes afterwards would double the added
    // backslash and leave the wildcard active.
    EXPECT_EQ(Storage::_like_pattern("\\%"), "%\\\\\\%%");
}

// The newest entry comes first. The filters are joined by "and", and the limit is applied to what
// passes them.
TEST(StorageRecords, ListFiltersOrdersAndLimits) {
    Storage store(fresh_db());
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(store.count(), 0);
    // Takes the kind before the language, while list() takes the limit, then the language, then
    // the kind. All of them are text, so a swap would compile.
    auto add = [&](const char* kind, const char* lang) {
        Entry e = entry(kind, "t");
        e.lang = lang;
        return store.add(e);
    };
    const auto a = add("mic", "ru");
    const auto b = add("file", "ru");
    const auto c = add("mic", "en");
    const auto d = add("mic", "ru");
    EXPECT_EQ(ids_of(store.list()), (std::vector<std::int64_t>{d, c, b, a}));
    EXPECT_EQ(ids_of(store.list(2)), (std::vector<std::int64_t>{d, c}));
    // Both filters at once: b has the right language but is a file, c is from the microphone but
    // in English, which leaves d and a.
    EXPECT_EQ(ids_of(store.list(20, "ru", "mic")), (std::vector<std::int64_t>{d, a}));
    EXPECT_EQ(ids_of(store.list(20, "ru")), (std::vector<std::int64_t>{d, b, a}));
    EXPECT_EQ(ids_of(store.list(20, std::nullopt, "file")), (std::vector<std::int64_t>{b}));
    // An empty filter means no filter, the same as nullopt. It does not look for entries whose
    // column is empty.
    EXPECT_EQ(ids_of(store.list(20, "", "")), (std::vector<std::int64_t>{d, c, b, a}));
    EXPECT_TRUE(store.list(20, "RU").empty()); // exact, case-sensitive
    ::testing::internal::CaptureStderr();
    // An impossible limit falls back to 20, which is enough for all four entries, and the warning
    // names the value that was given.
    EXPECT_EQ(store.list(-1).size(), 4u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("limit=-1"), std::string::npos);
    EXPECT_EQ(store.count(), 4);
}

// The query is matched against the text, the source path and the recording path. A percent sign or
// underscore in it stands for itself, and white space around it is dropped.
TEST(StorageRecords, SearchIsALiteralCaseFoldedSubstring) {
    Storage store(fresh_db());
    const auto cyr = store.add(entry("mic", "совещание в понедельник"));
    const auto de = store.add(entry("mic", "Die Straße ist lang"));
    const auto pct = store.add(entry("mic", "скидка 50% сегодня"));
    const auto und = store.add(entry("mic", "имя_файла"));
    Entry rec = entry("mic", "нет совпадения");
    rec.audio_path = "/rec/mic_20240305-140709.wav";
    const auto by_audio = store.add(rec);
    Entry file = entry("file", "ничего");
    file.source = "/home/u/Talks/Meeting.WAV";
    const auto by_source = store.add(file);

    // The lists give the newest entry first. "_" finds both the file name in the text of und and
    // the underscore in the recording path of by_audio, and by_audio was added later. "STRASSE"
    // finds "Straße" because ß folds to "ss".
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
        {"СОВЕЩАНИЕ", {cyr}},       {"STRASSE", {de}},           {"%", {pct}},
        {"_", {by_audio, und}},     {"20240305-14", {by_audio}}, {"talks/meeting", {by_source}},
        {"  понедельник  ", {cyr}}, {"несуществующее", {}},
    };
    for (const auto& [query, want] : cases)
        EXPECT_EQ(ids_of(store.search(query)), want) << query;
    // A blank query does not filter, so it acts as a listing: the three newest entries, as the
    // limit says.
    EXPECT_EQ(ids_of(store.search("   ", 3)),
              (std::vector<std::int64_t>{by_source, by_audio, und}));

    // Greek with its final sigma, Armenian with a ligature that folds to two letters.
    const auto greek = store.add(entry("mic", "Η ΟΔΟΣ ΠΡΟΣ ΤΗ ΘΑΛΑΣΣΑ"));
    const auto armenian = store.add(entry("mic", "Երևան"));
    // Capital sigma and final sigma both fold to the ordinary small one, so "οδος προς" finds the
    // capitals. Folding does not remove accents, so "θάλασσα" with its accent finds nothing. The
    // Armenian ligature folds to two letters, which lets the query "երեւ" end in the middle of the
    // word.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> scripts = {
        {"οδος προς", {greek}},
        {"θάλασσα", {}},
        {"ԵՐԵՒԱՆ", {armenian}},
        {"երեւ", {armenian}},
    };
    for (const auto& [query, want] : scripts)
        EXPECT_EQ(ids_of(store.search(query)), want) << query;
}

// A search finds exactly the entries whose folded text holds the folded query, also where a
// letter folds to ASCII letters (ß, ſ, İ, the Kelvin sign, a ligature) or the text is broken.
TEST(StorageRecords, SearchFindsWhatFoldingBothSidesFinds) {
    // The yardstick for the test: decode, fold with ICU's full case folding, encode again.
    // fromUTF8 puts U+FFFD in place of broken bytes, so damaged text still gives a usable string.
    // The store may get its result some other way but has to find the same entries.
    const auto icu_folded = [](const std::string& text) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
        u.foldCase(U_FOLD_CASE_DEFAULT);
        std::string out;
        u.toUTF8String(out);
        return out;
    };
    const std::vector<std::string> texts = {
        "Today we went over work plan number 7, the weekend weather",
        "Сегодня обсудили план работ из Москвы и встречу в пятницу",
        "Die Straße ist lang",
        "Mißverständnis",
        "ſtop here",
        "İstanbul calling",
        "5 \u212A below zero",
        "the \uFB01le is here",
        "broken \xff\xfe bytes around LONDON",
        "lo\xd0ndon split by a broken byte",
        "Ολα καλα ΣΟΦΙΑ",
        "Kelvin and kilo",
        "план London Москва",
    };
    const fs::path db = fresh_db();
    Storage store(db);
    std::vector<std::int64_t> ids;
    for (const std::string& text : texts)
        ids.push_back(store.add(entry("mic", text)));
    // Queries come in both cases and in several scripts. "plan" must not find the Cyrillic "план",
    // and "ё" occurs in none of the texts, so the empty result is covered too.
    const std::vector<std::string> queries = {"london", "LONDON",   "strasse", "STRASSE", "miss",
                                              "stop",   "i̇stanbul", "k",       "K below", "file",
                                              "москвы", "МОСКВ",    "σοφια",   "ΣΟΦΙΑ",   "bytes",
                                              "ndon",   "plan",     "w",       "ё"};
    for (const std::string& query : queries) {
        const std::string want_text = icu_folded(query);
        std::vector<std::int64_t> want;
        // Walks from the last text to the first because search() gives the newest entry first. The
        // index is unsigned, so it is tested before it is decremented: the body runs for 0 and the
        // loop then ends. ids[i] belongs to texts[i], as both were filled in the same order.
        for (std::size_t i = texts.size(); i-- > 0;)
            if (icu_folded(texts[i]).find(want_text) != std::string::npos)
                want.push_back(ids[i]);
        // A limit of 100 is far above the 13 texts, so a missing entry means a failed match and
        // not a shortened list.
        EXPECT_EQ(ids_of(store.search(query, 100)), want) << query;
    }
}

// ---- List line --------------------------------------------------------------------------

TEST(StorageListLine, FullRowGolden) {
    // Covers each column at once. The time loses its "T" and its seconds, the kind is shown by its
    // Russian label, 12.34 seconds become 12.3, and the line break in the text becomes a space.
    // The source is null, so the device takes its place.
    const Row row = {{"id", 7},
                     {"created_at", "2024-03-05T14:07:09"},
                     {"kind", "mic"},
                     {"lang", "ru"},
                     {"model_size", "small"},
                     {"audio_s", 12.34},
                     {"source", nullptr},
                     {"device", "USB Mic"},
                     {"text", "первая строка\nвторая"}};
    EXPECT_EQ(storage::format_entry(row), "[   7] 2024-03-05 14:07  вход     ru     small   12.3s  "
                                          "USB Mic                первая строка вторая");
}

TEST(StorageListLine, OnlyIdGolden) {
    // Only the id is required. A missing language shows as "?", a missing model and a missing
    // source or device as "-", and a missing length as 0.0. The time is not padded when absent, so
    // the later columns move left compared with a full row.
    EXPECT_EQ(storage::format_entry({{"id", 3}}),
              "[   3]            ?      -        0.0s  -                      ");
    // Without an id at() throws. There is no placeholder for it as there is for the other columns.
    EXPECT_THROW(storage::format_entry({{"kind", "mic"}}), std::out_of_range);
}

TEST(StorageListLine, WidthsGrowAndLabelsTranslate) {
    Row row = {{"id", 12345}, {"kind", "both"}, {"audio_s", 3725.06}, {"text", "x"}};
    // An id wider than four digits widens its field and is not cut. 3725.06 rounds to 3725.1,
    // which fills the six places of the length exactly, while 12345.6 in the next case needs seven
    // and pushes the rest of the line along.
    EXPECT_EQ(storage::format_entry(row),
              "[12345]   оба      ?      -     3725.1s  -                      x");
    row = {{"id", 1},
           {"kind", "ghost"},
           {"audio_s", 12345.6},
           {"source", "/home/u/talks/meeting.wav"}};
    // A kind without a label is printed as it is stored, and a source path is cut down to its file
    // name. Five-letter "ghost" here and "выход" below are followed by the same four spaces, so
    // the padding counts letters and not bytes.
    EXPECT_EQ(storage::format_entry(row),
              "[   1]   ghost    ?      -     12345.6s  meeting.wav            ");
    row = {{"id", 1}, {"kind", "file"}, {"lang", ""}, {"model_size", ""}, {"audio_s", 0}};
    // Empty text in the language or model column is shown like a missing value. The length here is
    // an integer 0, which has to be accepted and still print with its decimal.
    EXPECT_EQ(storage::format_entry(row),
              "[   1]   файл     ?      -        0.0s  -                      ");
    row = {{"id", 1}, {"kind", "file"}, {"audio_s", -0.0}, {"source", "clip.wav"}};
    // Negative zero is shown without its sign.
    EXPECT_EQ(storage::format_entry(row),
              "[   1]   файл     ?      -        0.0s  clip.wav               ");
    row = {{"id", 1}, {"kind", "system"}, {"device", "Monitor"}, {"source", ""}};
    // An empty source counts as none, so the device is shown in its place.
    EXPECT_EQ(storage::format_entry(row),
              "[   1]   выход    ?      -        0.0s  Monitor                ");
}

// A length shows as fixed notation with one decimal writes it: the exact value rounded half
// to even, whatever its size or sign.
TEST(StorageListLine, LengthIsTheFixedFormWithOneDecimal) {
    const std::string zero = storage::format_entry({{"id", 1}});
    // The line of a bare entry serves as a template. Its length field is six wide and reads "
    // 0.0", so it begins three characters before "0.0s". The tests below put another number into
    // that place and expect the rest of the line unchanged.
    const std::size_t field = zero.find("0.0s") - 3;
    // The reference is std::to_chars with a given precision, which rounds the exact binary value.
    // The buffer is large enough for the longest finite double in fixed notation: a sign, 309
    // digits, the point and one decimal.
    const auto fixed = [](double v) {
        char buf[512];
        const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1).ptr;
        return std::string(buf, end);
    };
    // True ties such as 0.25, which gives 0.2, stand next to values that only look like ties: 0.35
    // is held as slightly less and gives 0.3, 0.45 as slightly more and gives 0.5. After them come
    // values at the edge of where a double can still hold a fraction, the extremes of the type,
    // and infinities and NaN.
    std::vector<double> values = {0.25,
                                  0.35,
                                  0.45,
                                  2.5,
                                  12.25,
                                  12.35,
                                  1.05,
                                  0.05,
                                  0.15,
                                  0.95,
                                  -0.04,
                                  -0.05,
                                  -0.25,
                                  -0.5,
                                  -12.35,
                                  112.5,
                                  3725.06,
                                  1e-3,
                                  0.03125,
                                  0.04999999999999999,
                                  1e15 + 0.5,
                                  4503599627370495.5,
                                  9007199254740993.0,
                                  1152921504606846976.0,
                                  1e300,
                                  -1e300,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    // Every hundredth up to a quarter of an hour, as the store rounds lengths, and bit
    // patterns of all sizes.
    for (int k = 0; k <= 90000; ++k)
        values.push_back(k / 100.0);
    // The start value is fixed, so each run tests the same patterns and a failure can be repeated.
    // It must not be zero, because the shifts and exclusive ors below would then give zero for
    // ever.
    std::uint64_t bits = 0x9E3779B97F4A7C15ULL;
    for (int k = 0; k < 20000; ++k) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        double v = 0.0;
        // Copies the bits as they are, so the results range over all exponents and may be NaN or
        // infinite. A pointer cast would break the aliasing rules.
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    for (const double v : values) {
        // Negative zero equals 0.0 and is replaced, so it is expected without a sign. A small
        // negative length such as -0.04 is not zero and keeps its sign when rounded, giving
        // "-0.0".
        std::string shown = fixed(v == 0.0 ? 0.0 : v);
        // Shorter numbers are padded on the left to six characters. Longer ones are left whole and
        // make the line longer.
        if (shown.size() < 6)
            shown.insert(0, 6 - shown.size(), ' ');
        // An ASSERT, so that the first wrong value ends the test and does not fill the log from a
        // list of over a hundred thousand.
        ASSERT_EQ(storage::format_entry({{"id", 1}, {"audio_s", v}}),
                  zero.substr(0, field) + shown + zero.substr(field + 6))
            << fixed(v);
    }
}

// The preview is the text on one line, stripped, cut after `preview` characters.
TEST(StorageListLine, TextPreviewTable) {
    std::string sixty;
    for (int i = 0; i < 60; ++i)
        sixty += "ж";
    // The line of an entry without text is exactly what stands before the preview, because the
    // text is the last column. Cutting off that many bytes leaves the preview alone, as long as
    // the other fields are the same.
    const std::string prefix = storage::format_entry({{"id", 1}});
    struct Case {
        std::string text;
        int preview;
        std::string shown;
    };
    // White space is stripped before the length is measured: "abc   " fits into 4 and gets no
    // ellipsis. The cut itself does not strip again, so "abc   def" at 4 keeps a space before the
    // ellipsis. A negative preview leaves off that many characters from the end, so "  abc  " at
    // -1 gives "ab…", and even an empty text then gets the ellipsis.
    const Case cases[] = {
        {"  " + sixty + "   ", 60, sixty},
        {sixty + "\u3000\u00a0 \n", 60, sixty},
        {sixty + " \n x", 60, sixty + "…"},
        {"\u3000 " + sixty + "z", 60, sixty + "…"},
        {"abc   def", 4, "abc …"},
        {"abc   ", 4, "abc"},
        {"a\nb", 2, "a …"},
        {"a\nb", 3, "a b"},
        {"\xff\xfe"
         "ab",
         3,
         "\xff\xfe"
         "a…"},
        {"\xd0"
         " x",
         1,
         "\xd0"
         "…"},
        {"   ", 0, ""},
        {"", 5, ""},
        {"x", -1, "…"},
        {"", -1, "…"},
        {"  abc  ", -1, "ab…"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            storage::format_entry({{"id", 1}, {"text", c.text}}, c.preview).substr(prefix.size()),
            c.shown)
            << c.text << " / " << c.preview;
}

// The command line lists straight from the result: its lines are the lines of the rows that
// list() and search() give, whatever a column holds.
TEST(StorageListLine, LinesOfAListingAreTheLinesOfItsRows) {
    const fs::path db = fresh_db();
    Storage store(db);
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += i % 7 == 0 ? " \n" : "слово";
    // The text begins with white space, has line breaks all through it and is far longer than the
    // preview, so stripping, joining and cutting all have to agree between the two ways of making
    // a line.
    Entry full = entry("mic", long_text + "  ");
    full.created_at = "2024-03-05T14:07:09";
    full.lang = "ru";
    full.model_size = "small";
    full.device = "USB Mic";
    full.audio_s = 12.34;
    store.add(full);
    Entry file = entry("file", "  Meeting IN London\n");
    file.source = "/home/u/Записи/talk.mp3";
    file.audio_s = 3725.06;
    store.add(file);
    store.add(entry("system", ""));
    // Values of other types than the program writes, as another tool may leave them.
    sql(db, "INSERT INTO transcriptions (created_at, kind, lang, model_size, audio_s, text, "
            "source, device) VALUES (1700000000, 'both', 5, 2.5, '12.5', 42, '', 7);"
            "INSERT INTO transcriptions (created_at, kind, lang, audio_s, text) "
            "VALUES ('', 'ghost', '', -0.0, '\u3000 london   ');"
            "INSERT INTO transcriptions (created_at, kind, audio_s, text, source) "
            "VALUES ('2024-01-01T00:00:00', 'file', 7, CAST(x'ff20e282' AS TEXT), '/a/b/');");
    const auto lines_of = [](const std::vector<Row>& rows) {
        std::vector<std::string> lines;
        for (const Row& row : rows)
            lines.push_back(storage::format_entry(row));
        return lines;
    };
    // Three entries from the store and three from the SQL above. Checked first, because the
    // comparisons below would also hold for two empty lists.
    ASSERT_EQ(store.list(100).size(), 6u);
    // The expected lines are made from the rows of list() by format_entry(), so any difference in
    // how listing() reads a column of an odd type shows up here.
    EXPECT_EQ(store.listing(100).lines, lines_of(store.list(100)));
    EXPECT_EQ(store.listing(2).lines, lines_of(store.list(2)));
    EXPECT_EQ(store.listing(100, "ru", "mic").lines, lines_of(store.list(100, "ru", "mic")));
    for (const char* query : {"london", "ЗАПИСИ", "nothing"})
        EXPECT_EQ(store.search_listing(query).lines, lines_of(store.search(query))) << query;
    // The file entry with "London" and the SQL row with "london" between wide spaces. Without this
    // count the loop above would pass even if both searches found nothing.
    EXPECT_EQ(store.search_listing("london").lines.size(), 2u);
    // The count is of every entry, whatever was listed.
    EXPECT_EQ(store.listing(2).total, 6);
    EXPECT_EQ(store.search_listing("nothing").total, 6);
}

TEST(StorageListLine, TextIsCutAtPreview) {
    const std::string sixty = [] {
        std::string s;
        for (int i = 0; i < 60; ++i)
            s += "ж";
        return s;
    }();
    const std::string prefix = storage::format_entry({{"id", 1}});
    auto tail = [&](const Row& row, int preview = 60) {
        return storage::format_entry(row, preview).substr(prefix.size());
    };
    EXPECT_EQ(tail({{"id", 1}, {"text", sixty}}), sixty);
    EXPECT_EQ(tail({{"id", 1}, {"text", sixty + "я"}}), sixty + "…");
    // With a preview of 0 a text that is not empty shows as the ellipsis alone.
    EXPECT_EQ(tail({{"id", 1}, {"text", "abc"}}, 0), "…");
    EXPECT_EQ(tail({{"id", 1}, {"text", "abcdef"}}, 3), "abc…");
    // A line feed inside the text becomes a space, but a carriage return stays as it is.
    EXPECT_EQ(tail({{"id", 1}, {"text", "  a\nb\r c \n"}}), "a b\r c");
}

TEST(StorageListLine, TrimAndCutCountCharactersNotBytes) {
    const std::string prefix = storage::format_entry({{"id", 1}});
    auto tail = [&](const std::string& text, int preview = 60) {
        return storage::format_entry({{"id", 1}, {"text", text}}, preview).substr(prefix.size());
    };
    // The white space stripped is that of Unicode, such as the ideographic space and the no-break
    // space. The literals with broken bytes are split because a hex escape takes in every hex
    // digit that follows: "\xC2cd" would be read as one number. In "\xC2\xA0x\xC2" the first pair
    // is a no-break space and goes, while the lone last byte is kept.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"\u3000\u00a0 да \u2003", 60, "да"},
        {"\u2028\u3000", 60, ""},
        {"жёлтый", 3, "жёл…"},
        {"жёлтый", 6, "жёлтый"},
        {"ab\xFF\xC2"
         "cd",
         4, "ab\xFF\xC2…"},             // a stray byte is one character of its own
        {"\xC2\xA0x\xC2", 60, "x\xC2"}, // a cut-off sequence is no white space
        {"abcdef", -2, "abcd…"},
        {"ab", -5, "…"},
    };
    for (const auto& [text, preview, expected] : cases)
        EXPECT_EQ(tail(text, preview), expected) << text << " / " << preview;
}

// ---- Cues -------------------------------------------------------------------------------

TEST(StorageCues, SaveReplacesAllCuesInOrder) {
    Storage store(fresh_db());
    const auto id = store.add(entry("mic", "x"));
    std::vector<TimedSegment> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(cue(i, i + 1, "old" + std::to_string(i)));
    // The return value is the number of cues saved.
    EXPECT_EQ(store.save_cues(id, five), 5u);
    EXPECT_EQ(
        store.save_cues(id, {cue(0.12345, 1.23456, " раз "), cue(2, 3, ""), cue(4, 5, "три")}), 3u);
    // Five old cues and three new ones: had the new ones merely overwritten by number, two of the
    // old ones would remain and the size would be 5.
    const auto rows = store.cues(id);
    ASSERT_EQ(rows.size(), 3u);
    // The numbering starts again from 0 and follows the order given. Times are rounded to
    // thousandths, 0.12345 to 0.123 and 1.23456 to 1.235. The text keeps its outer spaces, as
    // trimming is a matter for display.
    EXPECT_EQ(rows[0], (Row{{"seq", 0}, {"start_s", 0.123}, {"end_s", 1.235}, {"text", " раз "}}));
    EXPECT_EQ(rows[1], (Row{{"seq", 1}, {"start_s", 2.0}, {"end_s", 3.0}, {"text", ""}}));
    EXPECT_EQ(rows[2].at("seq"), 2);
    EXPECT_EQ(rows[2].at("text"), "три");
    EXPECT_TRUE(rows[0].at("start_s").is_number_float());
    EXPECT_TRUE(store.has_cues(id));
}

TEST(StorageCues, EmptySequenceKeepsEarlierCues) {
    Storage store(fresh_db());
    const auto id = store.add(entry("mic", "x"));
    store.save_cues(id, {cue(0, 1, "a")});
    // Saving nothing returns 0 and deletes nothing, so save_cues() with an empty list is no way to
    // clear an entry's cues.
    EXPECT_EQ(store.save_cues(id, {}), 0u);
    EXPECT_EQ(store.cues(id).size(), 1u);
}

TEST(StorageCues, WordsJsonForm) {
    // Each word becomes an array of start, end and text. The fourth field of Word is not written.
    // Whole numbers keep their ".0", and there is a space after each comma.
    EXPECT_EQ(storage::_words_json({}), "[]");
    EXPECT_EQ(storage::_words_json({Word{0.12345, 0.5, "да", 0.9}, Word{1.0, 1.23456, "нет", 0.1}}),
              "[[0.123, 0.5, \"да\"], [1.0, 1.235, \"нет\"]]");
    EXPECT_EQ(storage::_words_json({Word{0.0625, 1.0005, "a\"b\\c\n\t\x01", 0}}),
              "[[0.062, 1.0, \"a\\\"b\\\\c\\n\\t\\u0001\"]]");

    Storage store(fresh_db());
    const auto id = store.add(entry("mic", "x"));
    store.save_cues(
        id, {cue(0, 1, "да нет", {Word{0.12345, 0.5, "да", 0.9}, Word{1.0, 1.23456, "нет", 0.3}}),
             cue(1, 2, "пусто")});
    // Read with SQL because this is a check of the stored text itself. A cue without words is
    // stored as an empty array and not as NULL.
    EXPECT_EQ(sql(store.path, "SELECT words_json FROM transcription_cues ORDER BY seq;"),
              "[[0.123, 0.5, \"да\"], [1.0, 1.235, \"нет\"]]\n[]\n");
}

TEST(StorageCues, RoundingAndFloatTextTable) {
    const std::vector<std::pair<double, double>> rounding = {
        {0.12345, 0.123}, {1.23456, 1.235}, {0.0625, 0.062}, {1.0005, 1.0}, {2.5, 2.5}};
    for (const auto& [in, out] : rounding)
        EXPECT_EQ(storage::_round_to(in, 3), out) << in;
    // The shortest text that reads back as the same number, and with a decimal point or an
    // exponent, so that it stays a float. Large and small numbers switch to an exponent of at
    // least two digits: 1e16 gives "1e+16" and 1.5e-7 gives "1.5e-07". Negative zero keeps its
    // sign here, unlike in the list line.
    const std::vector<std::pair<double, std::string>> texts = {{0.0, "0.0"},
                                                               {0.5, "0.5"},
                                                               {1.0, "1.0"},
                                                               {12.346, "12.346"},
                                                               {-0.0, "-0.0"},
                                                               {100.0, "100.0"},
                                                               {0.001, "0.001"},
                                                               {1e16, "1e+16"},
                                                               {1e-05, "1e-05"},
                                                               {1.5e-7, "1.5e-07"},
                                                               {123456.789, "123456.789"}};
    for (const auto& [in, out] : texts)
        EXPECT_EQ(storage::_float_text(in), out);
}

TEST(StorageCues, SaveForMissingEntryFailsAndWritesNothing) {
    Storage store(fresh_db());
    EXPECT_THROW(store.save_cues(42, {cue(0, 1, "a")}), storage::DatabaseError);
    // Counted over the whole table, since asking for the cues of entry 42 would miss rows written
    // under another id.
    EXPECT_EQ(trimmed(sql(store.path, "SELECT count(*) FROM transcription_cues;")), "0");
}

TEST(StorageCues, FailedSaveKeepsThePreviousCues) {
    Storage store(fresh_db());
    const auto id = store.add(entry("mic", "x"));
    store.save_cues(id, {cue(0, 1, "a"), cue(1, 2, "b")});
    // Refused while the rows are built, before the delete could run.
    EXPECT_THROW(store.save_cues(id, {cue(0, 1, "new"), cue(std::nan(""), 2, "bad")}),
                 std::invalid_argument);
    // Both old cues are still there, and "new", which was valid and came first in the refused
    // batch, was not written.
    const auto rows = store.cues(id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("text"), "a");
}

TEST(StorageCues, NonFiniteTimesAreRefusedBeforeAnyDatabaseWork) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    // Word times are covered as well as cue times, and in the last case the bad word is the second
    // one, so a check of the first word alone would not do.
    const std::vector<std::pair<std::string, TimedSegment>> cases = {
        {"cue start NaN", cue(nan, 1, "a")},
        {"cue end infinity", cue(0, inf, "a")},
        {"cue start -infinity", cue(-inf, 1, "a")},
        {"word start NaN", cue(0, 1, "a", {Word{nan, 0.5, "a", 0}})},
        {"word end infinity", cue(0, 1, "a", {Word{0, 0.5, "a", 0}, Word{0.5, inf, "b", 0}})},
    };
    for (const auto& [what, bad] : cases) {
        SCOPED_TRACE(what);
        const fs::path db = fresh_db();
        Storage store(db);
        // The entry has to be saved before the files are removed, so that the id is real and the
        // refusal can come only from the times.
        const auto id = store.add(entry("mic", "x"));
        // Without its file any database work would create a new, empty one.
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(fs::path(db) += suffix);
        try {
            // The good cue stands first, so the whole batch has to be checked before anything is
            // opened. A check made cue by cue while writing would have recreated the file by then.
            store.save_cues(id, {cue(0, 1, "good"), bad});
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("не является конечным числом"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(fs::exists(db)) << "the database was opened";
    }
}

TEST(StorageCues, EmptyReadsAndDeletedEntries) {
    Storage store(fresh_db());
    const auto id = store.add(entry("mic", "x"));
    EXPECT_TRUE(store.cues(id).empty());
    // An id that does not exist reads as an entry without cues. Reading is no error, whereas
    // saving cues for such an id is.
    EXPECT_TRUE(store.cues(999).empty());
    EXPECT_FALSE(store.has_cues(id));
    store.save_cues(id, {cue(0, 1, "a")});
    EXPECT_TRUE(store.delete_(id));
    EXPECT_FALSE(store.has_cues(id));
    EXPECT_TRUE(store.cues(id).empty());
}

TEST(StorageCues, PreviewsTakeTheFirstSavedCuePerEntry) {
    Storage store(fresh_db());
    EXPECT_TRUE(store.cue_previews({}).empty());
    // 1200 ids fill slices 0 to 499, 500 to 999 and 1000 to 1199. The entries with cues sit at 0,
    // 700 and 1199, one in each, so a slice left out or a result overwritten by the next slice
    // would lose one of them.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 1200; ++i)
        ids.push_back(store.add(entry("mic", "x")));
    // Entries with cues in each of the three slices of 500 ids.
    store.save_cues(ids[0], {cue(5, 6, "later first"), cue(1, 2, "earlier second")});
    store.save_cues(ids[700], {cue(0.5, 1, "seven hundred")});
    store.save_cues(ids[1199], {cue(9, 10, "last")});
    // The repeated id lands at position 1200, in a different slice from its first place at 700, so
    // two queries return it. It still has to appear once in the result.
    std::vector<std::int64_t> asked = ids;
    asked.push_back(ids[700]); // given twice
    asked.push_back(987654);   // no such entry
    const auto previews = store.cue_previews(asked);
    ASSERT_EQ(previews.size(), 3u);
    // First means the lowest number in the saved order, not the earliest time: the cue that starts
    // at 5 was saved before the one that starts at 1.
    EXPECT_EQ(previews.at(ids[0]), (std::pair<double, std::string>{5.0, "later first"}));
    EXPECT_EQ(previews.at(ids[700]), (std::pair<double, std::string>{0.5, "seven hundred"}));
    EXPECT_EQ(previews.at(ids[1199]), (std::pair<double, std::string>{9.0, "last"}));
    // An entry without cues is absent from the map. It does not get a blank preview, so callers
    // have to look it up and not assume a key.
    EXPECT_FALSE(previews.count(ids[1]));
}

// ---- Recording paths and deletion -------------------------------------------------------

TEST(StorageAudio, LookupIsExactText) {
    Storage store(fresh_db());
    Entry e = entry("mic", "x");
    e.audio_path = "/rec/Mic_1.wav";
    const auto id = store.add(e);
    // The path is compared as plain text. Neither another letter case nor a trailing slash is
    // evened out, so callers have to pass the path exactly as it was saved.
    EXPECT_EQ(store.get_by_audio_path("/rec/Mic_1.wav")->at("id"), id);
    EXPECT_FALSE(store.get_by_audio_path("/rec/mic_1.wav"));
    EXPECT_FALSE(store.get_by_audio_path("/rec/Mic_1.wav/"));
}

TEST(StorageAudio, SetAudioPathNeedsAnExistingEntry) {
    Storage store(fresh_db());
    const auto id = store.add(entry("mic", "x"));
    store.set_audio_path(id, "/rec/a.wav");
    EXPECT_EQ(store.get(id)->at("audio_path"), "/rec/a.wav");
    store.set_audio_path(id, "/rec/a.wav"); // same value still counts
    try {
        // An explicit catch, because the message is checked too: it names the id that was not
        // found.
        store.set_audio_path(31, "/rec/b.wav");
        FAIL() << "no error";
    } catch (const storage::LookupError& e) {
        EXPECT_STREQ(e.what(), "В истории нет записи 31");
    }
    EXPECT_FALSE(store.get_by_audio_path("/rec/b.wav"));
}

// Two entries share one path on purpose. Each call moves one entry and returns its whole row after
// the change, or an empty result when no entry has the old path.
TEST(StorageAudio, RepointMovesOneEntry) {
    Storage store(fresh_db());
    Entry e = entry("mic", "x");
    e.audio_path = "/rec/a.wav.part";
    e.lang = "ru";
    const auto first = store.add(e);
    const auto second = store.add(e);
    const auto moved = store.repoint_audio("/rec/a.wav.part", "/rec/a.wav");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->at("audio_path"), "/rec/a.wav");
    EXPECT_EQ(moved->at("lang"), "ru");
    EXPECT_EQ(moved->size(), ALL_COLUMNS.size());
    const auto moved_id = moved->at("id").get<std::int64_t>();
    // Either entry may be the one that moves, so nothing should rely on which.
    EXPECT_TRUE(moved_id == first || moved_id == second);
    // Exactly one of the two moved.
    EXPECT_TRUE(store.get_by_audio_path("/rec/a.wav.part"));
    // The second call moves the entry that was left, after which the old path is gone from the
    // store.
    EXPECT_TRUE(store.repoint_audio("/rec/a.wav.part", "/rec/a.wav"));
    EXPECT_FALSE(store.get_by_audio_path("/rec/a.wav.part"));
    EXPECT_FALSE(store.repoint_audio("/rec/none.part", "/rec/none.wav"));
    EXPECT_FALSE(store.get_by_audio_path("/rec/none.wav"));
}

TEST(StorageAudio, DeleteRemovesTheRecordingButNeverTheSource) {
    Storage store(fresh_db());
    const fs::path dir = testkit::make_temp_dir("rec");
    // The recording has the form of name that the store takes as its own. With a name such as
    // input.wav it would be left on disk even as an audio_path.
    const fs::path rec = dir / "mic_20250101_093000.wav", input = dir / "input.wav";
    testkit::write_file(rec, "RIFF");
    testkit::write_file(input, "RIFF");
    Entry e = entry("mic", "x");
    e.audio_path = rec.string();
    e.source = input.string();
    const auto id = store.add(e);
    store.save_cues(id, {cue(0, 1, "a")});
    // An unknown id gives false and touches no files, as the next line confirms.
    EXPECT_FALSE(store.delete_(id + 100));
    EXPECT_TRUE(fs::exists(rec));
    EXPECT_TRUE(store.delete_(id));
    EXPECT_FALSE(fs::exists(rec));
    EXPECT_TRUE(fs::exists(input));
    EXPECT_FALSE(store.get(id));
    // The cues go together with their entry, so none are left behind without an owner.
    EXPECT_EQ(trimmed(sql(store.path, "SELECT count(*) FROM transcription_cues;")), "0");
    EXPECT_FALSE(store.delete_(id));
}

TEST(StorageAudio, DeleteWithoutOrWithLostRecordingStillSucceeds) {
    Storage store(fresh_db());
    const fs::path dir = testkit::make_temp_dir("rec");
    const fs::path input = dir / "input.wav";
    testkit::write_file(input, "RIFF");
    Entry file = entry("file", "x");
    file.source = input.string();
    // The entry has a source but no recording. Deleting it succeeds and leaves the input file
    // where it was.
    EXPECT_TRUE(store.delete_(store.add(file)));
    EXPECT_TRUE(fs::exists(input));
    Entry blank = entry("mic", "x");
    blank.audio_path = "";
    EXPECT_TRUE(store.delete_(store.add(blank)));
    Entry gone = entry("mic", "x");
    // The name has the right form but the file was never made. A lost recording must not keep its
    // entry from being deleted.
    gone.audio_path = (dir / "mic_20250101_093001.wav").string();
    EXPECT_TRUE(store.delete_(store.add(gone)));
    // A recording that cannot be removed (here: a directory by that name) stays.
    Entry stuck = entry("mic", "x");
    fs::create_directories(dir / "mic_20250101_093002.wav");
    stuck.audio_path = (dir / "mic_20250101_093002.wav").string();
    EXPECT_TRUE(store.delete_(store.add(stuck)));
    EXPECT_TRUE(fs::is_directory(dir / "mic_20250101_093002.wav"));
}

TEST(StorageAudio, ClearRemovesEveryRecordingAndCountsEntries) {
    Storage store(fresh_db());
    EXPECT_EQ(store.clear(), 0);
    const fs::path dir = testkit::make_temp_dir("rec");
    // Two entries share one recording, so by the time the second one is handled its file may be
    // gone already. The unfinished recording with ".part" at its end has to go as well.
    const fs::path shared = dir / "system_20250101_093000.wav",
                   own = dir / "mic_20250102_101500.wav.part", input = dir / "input.wav";
    for (const auto& p : {shared, own, input})
        testkit::write_file(p, "RIFF");
    Entry a = entry("mic", "a");
    a.audio_path = shared.string();
    Entry b = entry("mic", "b");
    b.audio_path = shared.string();
    Entry c = entry("file", "c");
    c.source = input.string();
    Entry d = entry("system", "d");
    d.audio_path = own.string();
    for (const auto* e : {&a, &b, &c})
        store.save_cues(store.add(*e), {cue(0, 1, "x"), cue(1, 2, "y")});
    store.add(d);
    // The result counts entries and not files: four entries go, though they have only two
    // recordings between them. The entry without cues is counted too.
    EXPECT_EQ(store.clear(), 4);
    EXPECT_FALSE(fs::exists(shared));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::exists(input));
    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(trimmed(sql(store.path, "SELECT count(*) FROM transcription_cues;")), "0");
}

TEST(StorageAudio, OwnRecordingNamesTable) {
    // The file name has to be "mic" or "system", eight digits, six digits, perhaps the number of a
    // later take, then ".wav" and perhaps ".part". The number starts at 2 and has no leading zero,
    // so "_1" and "_02" are refused. Letter case matters, and the directory does not. A path that
    // ends in a slash has no file name and is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/rec/mic_20250101_093000.wav", true},
        {"/rec/system_20251231_235959.wav", true},
        {"/rec/mic_20250101_093000.wav.part", true},
        {"system_20250101_093000.wav.part", true},
        // Later takes of the same second.
        {"/rec/mic_20250101_093000_2.wav", true},
        {"/rec/system_20250101_093000_2.wav.part", true},
        {"/rec/mic_20250101_093000_17.wav", true},
        {"/rec/mic_20250101_093000_1.wav", false},
        {"/rec/mic_20250101_093000_02.wav", false},
        {"/rec/mic_20250101_093000_.wav", false},
        {"/rec/mic_20250101_093000_2x.wav", false},
        {"/rec/mic_20250101_093000_2_3.wav", false},
        {"/rec/mic_20250101_093000_-2.wav", false},
        {"/rec/mic_1.wav", false},
        {"/rec/input.wav", false},
        {"/home/u/notes.txt", false},
        {"/rec/mic_20250101_093000.wav.bak", false},
        {"/rec/mic_20250101_093000.part", false},
        {"/rec/mic_20250101_093000.cleanup-0123456789abcdef.wav", false},
        {"/rec/MIC_20250101_093000.wav", false},
        {"/rec/mic_20250101_093000.WAV", false},
        {"/rec/both_20250101_093000.wav", false},
        {"/rec/mic_2025010_0930000.wav", false},
        {"/rec/mic_20250101-093000.wav", false},
        {"/rec/mic_2025010a_093000.wav", false},
        {"/rec/mic_20250101_0930001.wav", false},
        {"/rec/xmic_20250101_093000.wav", false},
        {"/rec/mic_20250101_093000.wav/", false},
        {"/rec/mic_20250101_093000.wav/evil.txt", false},
        {"", false},
    };
    for (const auto& [path, own] : cases)
        EXPECT_EQ(storage::_is_own_recording(path), own) << path;
}

TEST(StorageAudio, ClearUpToATallyLeavesWhatCameLater) {
    Storage store(fresh_db());
    // An empty store gives 0 as the newest id, which is below any id the store hands out.
    EXPECT_EQ(store.tally().count, 0);
    EXPECT_EQ(store.tally().newest_id, 0);
    const fs::path dir = testkit::make_temp_dir("rec");
    std::vector<fs::path> recordings;
    std::vector<std::int64_t> ids;
    for (const char* stamp : {"20250101_093000", "20250101_093001", "20250101_093002"}) {
        // The name comes from the recorder's own function, so the removal checked below also shows
        // that it is one the store recognises.
        recordings.push_back(audio_sink::recording_path(dir, stamp));
        testkit::write_file(recordings.back(), "RIFF");
        Entry e = entry("mic", stamp);
        e.audio_path = recordings.back().string();
        ids.push_back(store.add(e));
        store.save_cues(ids.back(), {cue(0, 1, "x")});
    }
    // Leaves a gap, so that the count and the newest id differ: two entries, while the newest id
    // is that of the third.
    store.delete_(ids[1]);
    const Storage::Tally counted = store.tally();
    EXPECT_EQ(counted.count, 2);
    EXPECT_EQ(counted.newest_id, ids[2]);
    // Saved after the tally; the newest id gone before it is never handed out again.
    store.delete_(ids[2]);
    const fs::path later_wav = audio_sink::recording_path(dir, "20250101_093003");
    testkit::write_file(later_wav, "RIFF");
    Entry later = entry("mic", "later");
    later.audio_path = later_wav.string();
    const std::int64_t later_id = store.add(later);
    store.save_cues(later_id, {cue(0, 1, "z")});
    EXPECT_GT(later_id, counted.newest_id);

    // The bound includes the newest id of the tally. Two entries were counted, but one of them has
    // been deleted since, so only the first is left to clear and the result is 1. The later entry
    // has a higher id and keeps its cues and its file.
    EXPECT_EQ(store.clear(counted.newest_id), 1);
    EXPECT_FALSE(fs::exists(recordings[0]));
    EXPECT_TRUE(fs::exists(later_wav));
    EXPECT_EQ(store.count(), 1);
    EXPECT_EQ(store.cues(later_id).size(), 1u);
    EXPECT_EQ(store.clear(), 1);
    EXPECT_FALSE(fs::exists(later_wav));
}

TEST(StorageAudio, DeleteAndClearRemoveEveryRecordingTheProgramNames) {
    Storage store(fresh_db());
    const fs::path dir = testkit::make_temp_dir("rec");
    const std::string stamp = "20250309_140307";
    // As the window names them: the first take of a second, then the later ones.
    std::vector<fs::path> made;
    // Two prefixes, three takes and two forms of each name give 12 files. The names are built with
    // the recorder's functions and not written out, so a change in naming that the deletion rule
    // does not follow fails here.
    for (const std::string_view prefix : {audio_sink::MIC_PREFIX, audio_sink::SYSTEM_PREFIX})
        for (int n = 1; n <= 3; ++n) {
            const fs::path wav = audio_sink::recording_path(
                dir, audio_sink::stamp_variant(stamp, n), std::string(prefix));
            made.push_back(wav);
            made.push_back(wav.string() + std::string(audio_sink::PART_SUFFIX));
        }
    std::vector<std::int64_t> ids;
    for (const fs::path& p : made) {
        testkit::write_file(p, "RIFF");
        Entry e = entry("mic", "x");
        e.audio_path = p.string();
        ids.push_back(store.add(e));
    }
    // The first two are a finished recording and its ".part" twin. They go through delete_(), and
    // the other ten are left for clear(), so both ways of removing are tried.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(store.delete_(ids[i]));
        EXPECT_FALSE(fs::exists(made[i])) << made[i];
    }
    EXPECT_EQ(store.clear(), static_cast<std::int64_t>(made.size()) - 2);
    for (const fs::path& p : made)
        EXPECT_FALSE(fs::exists(p)) << p;
}

TEST(StorageAudio, DeleteAndClearLeaveFilesTheProgramDidNotName) {
    Storage store(fresh_db());
    const fs::path dir = testkit::make_temp_dir("rec");
    const fs::path own = dir / "mic_20250101_093000.wav";
    // Names that come close without fitting: a stamp that is too short, an extra ending, and a
    // plain text file. Each is set as an entry's audio_path, so only the form of the name can
    // spare it.
    const std::vector<fs::path> foreign = {dir / "notes.txt", dir / "mic_1.wav",
                                           dir / "system_20250101_093000.wav.bak"};
    for (const auto& p : foreign)
        testkit::write_file(p, "keep");
    testkit::write_file(own, "RIFF");
    std::vector<std::int64_t> ids;
    for (const auto& p : foreign) {
        Entry e = entry("mic", "x");
        e.audio_path = p.string();
        ids.push_back(store.add(e));
    }
    EXPECT_TRUE(store.delete_(ids[0]));
    EXPECT_FALSE(store.get(ids[0]));
    Entry mine = entry("mic", "x");
    mine.audio_path = own.string();
    store.add(mine);
    // Two entries with foreign files and one with its own recording. All three are deleted,
    // whether or not their file was.
    EXPECT_EQ(store.clear(), 3);
    EXPECT_EQ(store.count(), 0);
    // The content is compared and not just the existence, so a file emptied or written anew would
    // be noticed as well.
    for (const auto& p : foreign)
        EXPECT_EQ(testkit::read_file(p), "keep") << p;
    EXPECT_FALSE(fs::exists(own));
}

TEST(StorageAudio, RemoveAudioFileOnlyRemovesRegularFiles) {
    const fs::path dir = testkit::make_temp_dir("rm");
    const fs::path file = dir / "a.wav", target = dir / "target.wav", link = dir / "link.wav",
                   dangling = dir / "dangling.wav", sub = dir / "sub";
    testkit::write_file(file, "x");
    testkit::write_file(target, "x");
    fs::create_symlink(target, link);
    fs::create_symlink(dir / "missing.wav", dangling);
    fs::create_directories(sub);
    // The result tells whether something was removed. An empty path, a directory or a missing file
    // gives false and does not throw.
    EXPECT_FALSE(storage::_remove_audio_file(""));
    EXPECT_FALSE(storage::_remove_audio_file(sub.string()));
    EXPECT_TRUE(fs::is_directory(sub));
    // The link leads to no regular file, so it is refused, and the link itself stays in place.
    EXPECT_FALSE(storage::_remove_audio_file(dangling.string()));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(storage::_remove_audio_file((dir / "none.wav").string()));
    // A link to a regular file is accepted, but what is removed is the link.
    EXPECT_TRUE(storage::_remove_audio_file(link.string()));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target)); // the link went, not its target
    EXPECT_TRUE(storage::_remove_audio_file(file.string()));
    EXPECT_FALSE(fs::exists(file));
}

TEST(StorageAudio, StoreIsUsableAfterItsScope) {
    Storage store(fresh_db());
    {
        auto scope = store.scoped();
        // The scope leads to the store itself and not to a copy, so what is added through it
        // belongs to the same history.
        EXPECT_EQ(&*scope, &store);
        scope->add(entry("mic", "в области"));
    }
    // Closing is not final: the calls after it work again and see the entry saved within the
    // scope.
    store.close();
    EXPECT_EQ(store.count(), 1);
    EXPECT_GT(store.add(entry("mic", "после")), 1);
}
