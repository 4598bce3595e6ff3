/*
 * Checks how the language and size boxes are filled, and that a late-list box puts off making its
 * drop-down list. The fixture gives a test its own temporary model directory; a test plants model
 * files there, runs a fill function on a real QComboBox and compares the returned choice, the rows
 * and the current row. Signal spies are attached after the box has its starting rows, so they
 * count only what the fill lets out, which should be nothing. The last test needs windows that
 * really open, since it compares grabbed pictures.
 */
#include "orthavel/window/widgets/qt_pickers.h"

#include "orthavel/core/speech/models.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/env.h"
#include "support/gui.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace fs = std::filesystem;
namespace pk = orthavel::qt_pickers;
namespace models = orthavel::models;
namespace testkit = orthavel::testkit;

namespace {

// The variable exists only so that the call runs during static initialisation, before the tests
// start; widgets cannot be built without a QApplication. GoogleTest owns the environment and
// deletes it, so nothing here may.
const auto* const widget_env = ::testing::AddGlobalTestEnvironment(
    new orthavel::testkit::ApplicationEnvironment<QApplication>);

// A directory that looks like an installed model to the lookup.
void install(const fs::path& dir, const std::string& archive) {
    // The content is a placeholder. The tests below expect a directory with a registry name and
    // this one file to count as installed.
    testkit::write_file(dir / archive / "am" / "final.mdl", "x");
}

// Row i of the box is texts[i] with data[i]. The defaulted comparison covers both lists, so one
// EXPECT_EQ checks labels, codes, order and row count together.
struct Items {
    std::vector<std::string> texts;
    std::vector<std::string> data;
    bool operator==(const Items&) const = default;
};

// Data goes through toString, so a row without data and a row holding an empty string both read as
// "".
Items items_of(const QComboBox& box) {
    Items items;
    for (int i = 0; i < box.count(); ++i) {
        items.texts.push_back(box.itemText(i).toStdString());
        items.data.push_back(box.itemData(i).toString().toStdString());
    }
    return items;
}

// Counts every change signal of a box.
struct Spies {
    // Attach it after the starting rows are added: the first row added to an empty box becomes
    // current and would itself be counted.
    explicit Spies(QComboBox* box)
        : index(box, &QComboBox::currentIndexChanged), text(box, &QComboBox::currentTextChanged),
          activated(box, &QComboBox::activated) {}
    // One sum is enough because the tests expect zero. A single visible change would already count
    // at least twice, once for the index and once for the text.
    int total() const { return static_cast<int>(index.count() + text.count() + activated.count()); }
    QSignalSpy index;
    QSignalSpy text;
    QSignalSpy activated;
};

// The models module is reset both before and after a test, so state kept there neither reaches a
// test nor outlives it. Passing dirs limits the lookup to the temporary directory, whatever is
// installed on the machine.
class QtPickers : public ::testing::Test {
protected:
    void SetUp() override {
        models::_reset_for_tests();
        dir = testkit::make_temp_dir("models");
        dirs = models::ModelDirs{std::vector<fs::path>{dir}};
    }
    void TearDown() override { models::_reset_for_tests(); }

    fs::path dir;
    models::ModelDirs dirs;
};

} // namespace

// ---- language box -------------------------------------------------------------------------

TEST_F(QtPickers, NothingInstalled) {
    QComboBox box;
    // A leftover row for the configured language. It must vanish although "ru" is asked for, and
    // the step from index 0 to -1 must stay silent.
    box.addItem(QStringLiteral("ru"), QStringLiteral("ru"));
    Spies spies(&box);
    EXPECT_EQ(pk::fill_lang_combo(&box, dirs, std::string("ru")), std::nullopt);
    EXPECT_EQ(box.count(), 0);
    EXPECT_EQ(box.currentIndex(), -1);
    EXPECT_EQ(spies.total(), 0);
    EXPECT_FALSE(box.signalsBlocked());
}

// Installs in the order ca, ar, en-us, ru to show that the rows follow the registry and not the
// disk. The recasepunc directory and the unknown name hold the same file, yet must add no row.
TEST_F(QtPickers, InstalledLanguagesInRegistryOrder) {
    install(dir, "vosk-model-small-ca-0.4");
    install(dir, "vosk-model-ar-mgb2-0.4");
    install(dir, "vosk-model-en-us-0.22");
    install(dir, "vosk-model-small-ru-0.22");
    install(dir, "vosk-recasepunc-ru-0.22");
    install(dir, "not-a-model");
    QComboBox box;
    EXPECT_EQ(pk::fill_lang_combo(&box, dirs, std::string("en-us")),
              std::optional<std::string>("en-us"));
    // The expected rows are picked from the registry itself, so reordering it does not break the
    // test. Label and data are both the language code, hence the same list twice below.
    std::vector<std::string> expected;
    for (const auto& entry : models::MODELS())
        if (entry.lang == "ru" || entry.lang == "en-us" || entry.lang == "ar" || entry.lang == "ca")
            expected.push_back(entry.lang);
    EXPECT_EQ(items_of(box), (Items{expected, expected}));
    EXPECT_EQ(box.currentData().toString(), QStringLiteral("en-us"));
}

// A non-empty current is wanted first, then the box's own selection, then the configured language.
// Only one wanted code is tried: if it is not installed, the first installed language in registry
// order wins, not the next candidate. With current "de" and configured "ca", the result is "en-us"
// even though "ca" is installed.
TEST_F(QtPickers, SelectionRules) {
    install(dir, "vosk-model-small-en-us-0.15");
    install(dir, "vosk-model-small-ca-0.4");
    struct Case {
        const char* name;
        std::optional<std::string> box_selection; // what the box showed before
        std::optional<std::string> configured;
        std::optional<std::string> current;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        // The configured model was deleted and the box had no selection: the first installed.
        {"configured gone", std::nullopt, std::string("ru"), std::nullopt, std::string("en-us")},
        {"configured installed", std::nullopt, std::string("ca"), std::nullopt, std::string("ca")},
        {"current over configured", std::nullopt, std::string("en-us"), std::string("ca"),
         std::string("ca")},
        {"empty current", std::nullopt, std::string("ca"), std::string(""), std::string("ca")},
        {"current not installed", std::nullopt, std::string("ca"), std::string("de"),
         std::string("en-us")},
        {"box keeps its own", std::string("ca"), std::string("en-us"), std::nullopt,
         std::string("ca")},
        {"box shows a deleted one", std::string("ru"), std::string("ca"), std::nullopt,
         std::string("en-us")},
        {"no configured language", std::nullopt, std::nullopt, std::nullopt, std::string("en-us")},
    };
    for (const Case& c : cases) {
        QComboBox box;
        // Adding one row to an empty box also selects it, so no setCurrentIndex is needed to give
        // the box a selection.
        if (c.box_selection) {
            const QString code = QString::fromStdString(*c.box_selection);
            box.addItem(code, code);
        }
        Spies spies(&box);
        EXPECT_EQ(pk::fill_lang_combo(&box, dirs, c.configured, c.current), c.expected) << c.name;
        EXPECT_EQ(box.currentData().toString().toStdString(), c.expected.value_or("")) << c.name;
        EXPECT_EQ(spies.total(), 0) << c.name;
        EXPECT_FALSE(box.signalsBlocked()) << c.name;
    }
}

// With no directories passed, the lookup has to reach DEFAULT_MODEL_DIR by itself. "ru" is not
// installed there, so "ca" is chosen. The count of 1 holds only if the other places searched have
// no further language.
TEST_F(QtPickers, EveryPlaceWhenNoDirectoryIsGiven) {
    install(models::DEFAULT_MODEL_DIR(), "vosk-model-small-ca-0.4");
    QComboBox box;
    EXPECT_EQ(pk::fill_lang_combo(&box, std::nullopt, std::string("ru")),
              std::optional<std::string>("ca"));
    EXPECT_EQ(box.count(), 1);
}

// The lookup must finish before the box is touched. Clearing first and listing afterwards would
// lose the rows once the listing throws.
TEST_F(QtPickers, FailingLookupLeavesTheBoxAlone) {
    install(dir, "vosk-model-small-ca-0.4");
    // A link that points at itself cannot be examined: the listing fails.
    fs::create_symlink(dir / "loop", dir / "loop");
    QComboBox box;
    box.addItem(QStringLiteral("ru"), QStringLiteral("ru"));
    box.addItem(QStringLiteral("de"), QStringLiteral("de"));
    // Row 1 is neither the row a refill would start at nor the configured "ru", so an unwanted
    // reset or reselection would show.
    box.setCurrentIndex(1);
    Spies spies(&box);
    EXPECT_THROW(pk::fill_lang_combo(&box, dirs, std::string("ru")), fs::filesystem_error);
    EXPECT_EQ(items_of(box), (Items{{"ru", "de"}, {"ru", "de"}}));
    EXPECT_EQ(box.currentIndex(), 1);
    EXPECT_EQ(spies.total(), 0);
    EXPECT_FALSE(box.signalsBlocked());
}

// The fills end with signals on, whatever the state before. A QSignalBlocker would not do in their
// place: it restores the earlier state, here blocked, and the box would stay silent.
TEST_F(QtPickers, SignalsUnblockedEvenWhenBlockedBefore) {
    install(dir, "vosk-model-small-ca-0.4");
    QComboBox lang_box;
    lang_box.blockSignals(true);
    pk::fill_lang_combo(&lang_box, dirs, std::string("ca"));
    EXPECT_FALSE(lang_box.signalsBlocked());
    QComboBox size_box;
    size_box.blockSignals(true);
    pk::fill_size_combo(&size_box, std::string("ca"));
    EXPECT_FALSE(size_box.signalsBlocked());
}

// ---- size box -----------------------------------------------------------------------------

TEST_F(QtPickers, SizesOfTheRegistry) {
    // No model is installed here, so the sizes come from the registry alone. "auto" is the first
    // row for any language, even an unknown, empty or missing one, and language codes match
    // regardless of case. A size the language lacks falls back to "auto": "ar" has only "large",
    // so asking for "small" gives "auto".
    struct Case {
        std::optional<std::string> lang;
        std::optional<std::string> current;
        std::vector<std::string> sizes;
        std::string expected;
    };
    const Case cases[] = {
        {std::string("ru"), std::string("large"), {"auto", "small", "large"}, "large"},
        {std::string("ru"), std::string("small"), {"auto", "small", "large"}, "small"},
        {std::string("RU"), std::string("small"), {"auto", "small", "large"}, "small"},
        {std::string("ar"), std::string("large"), {"auto", "large"}, "large"},
        {std::string("ar"), std::string("small"), {"auto", "large"}, "auto"},
        {std::string("ca"), std::string("large"), {"auto", "small"}, "auto"},
        {std::string("ca"), std::string(""), {"auto", "small"}, "auto"},
        {std::string("xx"), std::string("small"), {"auto"}, "auto"},
        {std::string(""), std::string("small"), {"auto"}, "auto"},
        {std::nullopt, std::string("large"), {"auto"}, "auto"},
    };
    for (const Case& c : cases) {
        QComboBox box;
        Spies spies(&box);
        EXPECT_EQ(pk::fill_size_combo(&box, c.lang, c.current), c.expected)
            << c.lang.value_or("<none>");
        const Items items = items_of(box);
        EXPECT_EQ(items.data, c.sizes) << c.lang.value_or("<none>");
        // Without a label function the rows have data but empty texts.
        EXPECT_EQ(items.texts, std::vector<std::string>(c.sizes.size(), ""))
            << c.lang.value_or("<none>");
        EXPECT_EQ(box.currentData().toString().toStdString(), c.expected);
        EXPECT_EQ(spies.total(), 0);
    }
}

// The label function gets the size code and supplies only the visible text. With no current size
// and an empty box, the choice is "auto".
TEST_F(QtPickers, SizeLabelsCalledOncePerItemInOrder) {
    QComboBox box;
    std::vector<std::string> calls;
    const pk::SizeLabel label = [&](const std::string& size) {
        calls.push_back(size);
        return QStringLiteral("Size: ") + QString::fromStdString(size);
    };
    EXPECT_EQ(pk::fill_size_combo(&box, std::string("ru"), std::nullopt, label), "auto");
    EXPECT_EQ(calls, (std::vector<std::string>{"auto", "small", "large"}));
    EXPECT_EQ(items_of(box).texts,
              (std::vector<std::string>{"Size: auto", "Size: small", "Size: large"}));
}

TEST_F(QtPickers, SizeBoxKeepsItsOwnSelection) {
    QComboBox box;
    pk::fill_size_combo(&box, std::string("ru"), std::string("large"));
    ASSERT_EQ(box.currentData().toString(), QStringLiteral("large"));
    Spies spies(&box);
    // Same language: the box's own "large" stays.
    EXPECT_EQ(pk::fill_size_combo(&box, std::string("ru")), "large");
    // A language without it: "auto", and still no change signal.
    EXPECT_EQ(pk::fill_size_combo(&box, std::string("ca")), "auto");
    // The box went from "large" in row 2 to row 0, a real index change that the spies must not
    // see.
    EXPECT_EQ(box.currentIndex(), 0);
    EXPECT_EQ(spies.total(), 0);
    EXPECT_FALSE(box.signalsBlocked());
}

// The label throws on the third row, after "auto" and "small" went through, so the fill is left
// midway with signals blocked. Blocking must end on this path too. What rows remain is not
// promised.
TEST_F(QtPickers, FailingLabelNeverLeavesTheBoxSilent) {
    QComboBox box;
    const pk::SizeLabel label = [](const std::string& size) -> QString {
        if (size == "large")
            throw std::runtime_error("no label");
        return QString::fromStdString(size);
    };
    EXPECT_THROW(pk::fill_size_combo(&box, std::string("ru"), std::nullopt, label),
                 std::runtime_error);
    EXPECT_FALSE(box.signalsBlocked());
}

// A late-list box styled and given its font makes no drop-down list before its first paint;
// right after it, the list it shows is a plain box's: the same font, delegate and picture,
// under the application's own style and sheet.
TEST_F(QtPickers, LateListBoxMakesItsListAfterItsFirstPaintAndShowsAPlainBoxsList) {
    orthavel::qt_style::apply_light(*qApp);
    QWidget host;
    // The extra rule makes 17 pixels a size that comes from the sheet alone, so a list made
    // without the box's final font would differ.
    host.setStyleSheet(orthavel::qt_style::STYLESHEET() +
                       QStringLiteral("QComboBox { font-size: 17px; }"));
    auto* plain = new QComboBox(&host);
    auto* late = new pk::LateListBox(&host);
    // The cast gives both list entries one type; without it the braced list has no common type to
    // deduce.
    for (QComboBox* box : {plain, static_cast<QComboBox*>(late)}) {
        box->addItems(
            {QStringLiteral("English"), QStringLiteral("Deutsch"), QStringLiteral("Français")});
        box->resize(200, 34);
    }
    late->move(0, 60);
    host.resize(240, 120);
    // Polishes the host and its children, so sheet and font are applied without a paint. At this
    // point the plain box already has its list and the late one must not.
    host.ensurePolished();
    EXPECT_FALSE(plain->findChildren<QAbstractItemView*>().isEmpty());
    EXPECT_TRUE(late->findChildren<QAbstractItemView*>().isEmpty());

    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QApplication::processEvents();
    ASSERT_FALSE(late->findChildren<QAbstractItemView*>().isEmpty());
    EXPECT_EQ(late->view()->font(), plain->view()->font());
    EXPECT_EQ(late->font().pixelSize(), 17);
    // typeid on the dereferenced pointers compares the real delegate classes, not the declared
    // base type.
    EXPECT_EQ(typeid(*late->itemDelegate()), typeid(*plain->itemDelegate()));
    QImage lists[2];
    for (QComboBox* box : {plain, static_cast<QComboBox*>(late)}) {
        box->showPopup();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box->view()->window()));
        QApplication::processEvents();
        // The comparison serves as the index: 0 for the plain box, 1 for the late one. The popup's
        // whole window is grabbed, so its frame is compared as well as its rows.
        lists[box == late] = box->view()->window()->grab().toImage();
        box->hidePopup();
    }
    EXPECT_EQ(lists[0].size(), lists[1].size());
    EXPECT_EQ(testkit::differing_pixels(lists[0], lists[1], 0), 0);
}
