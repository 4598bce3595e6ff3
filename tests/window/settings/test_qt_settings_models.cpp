// The settings dialog's models tab: the list, the blocks, downloads against the HTTPS test
// server, deletion and warm-up, on real model directories of the synthetic speech model.
#include "orthavel/window/settings/qt_settings.h"

#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/window/widgets/qt_pickers.h"
#include "orthavel/window/widgets/qt_style.h"

#include "support/dialog_fixture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/model_host.h"
#include "support/recognition_fixture.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using orthavel::qt_settings::ModelBox;
using orthavel::qt_settings::ModelRow;
using orthavel::qt_settings::SettingsDialog;
using testkit::ModalAnswer;
using namespace dialog_fixture;

namespace {

// These registry names double as directory names: install() copies the synthetic model to a
// directory called after one of them, and the tests look for it at models_dir / name.
constexpr const char* RU_SMALL = "vosk-model-small-ru-0.22";
constexpr const char* RU_LARGE = "vosk-model-ru-0.42";
constexpr const char* EN_US_SMALL = "vosk-model-small-en-us-0.15";
constexpr const char* FA_SMALL = "vosk-model-small-fa-0.42";
// Being 64-bit, it widens products such as mb * MiB before they are computed.
constexpr std::int64_t MiB = 1048576;

// A message box as the user saw it.
struct Seen {
    std::string title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
    // Stays NoButton unless the box names a default, so a test can tell which button Enter would
    // press.
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// Answers the message boxes that open one after another, each with its own action.
class Boxes {
public:
    using Act = std::function<void(QMessageBox&)>;
    // Only the first answer is armed here; each answer arms the next once its action has run.
    // Build the object before the click that opens the box, because a modal box may block inside
    // that click.
    explicit Boxes(std::vector<Act> acts, int timeout_ms = 20000)
        : _acts(std::move(acts)), _timeout(timeout_ms) {
        arm();
    }
    // The box must have this standard button: button() returns null for one it lacks, and the
    // result is used at once.
    static Act press(QMessageBox::StandardButton button) {
        return [button](QMessageBox& box) { box.button(button)->click(); };
    }
    const std::vector<Seen>& seen() const { return *_seen; }

private:
    // Queues an answer for the action at _next and does nothing once the actions run out, so a box
    // beyond the list gets no answer from here.
    void arm() {
        if (_next >= _acts.size())
            return;
        // arm() is also called from inside a running answer, and this push_back may reallocate the
        // vector. Holding the answers by pointer keeps the running ModalAnswer at its address.
        _answers.push_back(std::make_unique<ModalAnswer>(
            [this](QWidget* w) {
                auto* box = qobject_cast<QMessageBox*>(w);
                // A failed ASSERT returns from this lambda alone: the widget is neither recorded
                // nor answered, and no further answer is armed.
                ASSERT_NE(box, nullptr) << "not a message box";
                Seen s;
                s.title = u8(box->windowTitle());
                s.text = u8(box->text());
                s.icon = box->icon();
                s.format = box->textFormat();
                s.buttons = box->standardButtons();
                s.default_button = box->standardButton(box->defaultButton());
                // Recorded before the action runs, so the fields show the box as it opened,
                // whatever the action then does to it.
                _seen->push_back(s);
                // The index moves on as the action is picked, so the arm() below takes the
                // following action and not the same one again.
                _acts[_next++](*box);
                arm();
            },
            _timeout));
    }
    std::vector<Act> _acts;
    int _timeout;
    size_t _next = 0;
    std::shared_ptr<std::vector<Seen>> _seen = std::make_shared<std::vector<Seen>>();
    // Declared last and therefore destroyed first: the callbacks hold `this` and use the members
    // above, which must still exist while an answer is pending.
    std::vector<std::unique_ptr<ModalAnswer>> _answers;
};

// The main window as the dialog sees it: a window with the two pickers, counting every
// change signal that reaches it.
class StandInWindow : public QMainWindow, public qt_settings::ModelPickers {
public:
    StandInWindow() : lang(new QComboBox(this)), size(new QComboBox(this)) {
        // Counting starts at construction and is never reset, so a test that expects zero changes
        // covers its own first fills of the pickers as well.
        connect(lang, &QComboBox::currentIndexChanged, this, [this] { ++changes; });
        connect(size, &QComboBox::currentIndexChanged, this, [this] { ++changes; });
    }
    QComboBox* model_lang_box() override { return lang; }
    QComboBox* model_size_box() override { return size; }
    QComboBox* lang;
    QComboBox* size;
    int changes = 0;
};

// Gives each test a config whose model_dir is the fixture's models_dir, plus helpers that open a
// dialog on it, pick rows and check whether the tab is locked. The helpers read the dialog's
// widgets and its underscore members directly.
class SettingsModels : public ModelsDirTest {
protected:
    void SetUp() override {
        // An override replaces the base SetUp, so it has to be called by hand, before models_dir
        // is used.
        ModelsDirTest::SetUp();
        cfg.model_dir = models_dir.string();
        // The synthetic model has to round down to 0 MB, so that install(RU_LARGE, 2) shows as
        // exactly 2 MB. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_EQ(models::dir_size_mb(testkit::shared_speech_model().dir), 0)
            << "the labels below count the padding alone";
    }
    // A real model under its registry name, `mb` MiB larger than the synthetic one.
    void install(const std::string& archive, int mb = 0, std::optional<fs::path> where = {}) {
        // Without `where` the model lands in the directory the dialog reads through cfg.model_dir.
        const fs::path parent = where.value_or(models_dir);
        testkit::copy_speech_model(testkit::shared_speech_model(), parent, archive);
        // One file carries the whole extra size, for example 3 * 1048576 = 3145728 bytes for mb =
        // 3; with 0 no padding is written.
        if (mb > 0)
            testkit::write_file(parent / archive / "padding.bin",
                                std::string(static_cast<size_t>(mb * MiB), 'p'));
    }
    // The caller owns the dialog. A parent must outlive it, so the tests declare the parent first
    // and the dialog is destroyed before it.
    std::unique_ptr<SettingsDialog> open(QWidget* parent = nullptr,
                                         std::function<void()> on_warm = {}) {
        auto d = std::make_unique<SettingsDialog>(cfg, en.translator(), parent, std::move(on_warm));
        // show() returns at once where exec() would block, which leaves the test free to click and
        // to run the event loop itself.
        d->show();
        return d;
    }
    // Selects by language and not by row number, since rows move whenever a model is installed or
    // removed. A failed ASSERT leaves pick() only; the calling test goes on.
    static void pick(SettingsDialog& d, const std::string& lang) {
        const int row = d._row_of_lang(lang);
        ASSERT_GE(row, 0) << lang;
        d.models_list->setCurrentRow(row);
    }
    static std::string current_lang(const SettingsDialog& d) {
        const ModelRow* row = d._current_row_data();
        return row ? row->lang : std::string("<none>");
    }
    // Runs the event loop until the dialog has dropped its task, for at most 30 seconds. It is
    // true at once when no task exists, so tests first assert that one was started.
    static bool settled(SettingsDialog& d) {
        return QTest::qWaitFor([&] { return !d._download_task; }, 30000);
    }
    // Not the negation of unlocked(): both demand that every widget agree, so a half-switched tab
    // fails both. isHidden() is used because it reports the widget's own flag, even while its
    // parents are off screen.
    static bool locked(SettingsDialog& d) {
        for (auto& [size, block] : d._model_boxes)
            for (QPushButton* b : {block.download, block.delete_, block.warm})
                if (b->isEnabled())
                    return false;
        return !d.models_list->isEnabled() && !d.btn_dl_cancel->isHidden() &&
               !d.dl_progress->isHidden();
    }
    static bool unlocked(SettingsDialog& d) {
        for (auto& [size, block] : d._model_boxes)
            for (QPushButton* b : {block.download, block.delete_, block.warm})
                if (!b->isEnabled())
                    return false;
        return d.models_list->isEnabled() && d.btn_dl_cancel->isHidden() &&
               d.dl_progress->isHidden();
    }

    // The dialogs are given a translator taken from this object, which as a fixture member
    // outlives them.
    i18n::I18n en{"en"};
    // The dialog works on this very object: a test can change it between dialogs, and the warm-up
    // tests read the written language and size back from it.
    config::Config cfg;
};

} // namespace

// ---- Texts and rules ---------------------------------------------------------------------

TEST(SettingsModelTexts, RowLabelsInFixedColumns) {
    const i18n::I18n in_ru{"ru"};
    const i18n::Translator tr = in_ru.translator();
    ModelRow ru;
    ru.lang = "ru";
    ru.small = RU_SMALL;
    ru.large = RU_LARGE;
    ru.path = "/m/" + std::string(RU_LARGE);
    ru.size_mb = 3611;
    const QString label = qt_settings::_installed_label(ru, tr);
    EXPECT_EQ(u8(label), "✓ ru      small+large   3611 МБ");
    // Two characters for the mark, eight for the code, thirteen up to the number, five for the
    // number and three for the unit with its space make 31. QString::size() counts UTF-16 units,
    // so the mark and each Cyrillic letter count once, unlike in the UTF-8 string.
    EXPECT_EQ(label.size(), 31);

    ModelRow ar;
    ar.lang = "ar";
    ar.large = "vosk-model-ar-mgb2-0.4";
    ar.size_mb = 123456; // wider than its field, and not cut
    EXPECT_EQ(u8(qt_settings::_installed_label(ar, tr)), "✓ ar      large        123456 МБ");

    // Two spaces stand in for the check mark, which keeps the codes aligned across both groups.
    // The sizes are joined by a comma here and by a plus in installed rows.
    EXPECT_EQ(u8(qt_settings::_download_label("ar")), "  ar      large");
    EXPECT_EQ(u8(qt_settings::_download_label("ru")), "  ru      small,large");
    EXPECT_EQ(u8(qt_settings::_download_label("tl-ph")), "  tl-ph   large");

    // The code can be read back from either kind of label, and an empty label gives an empty code.
    // The list tests rely on this to compare the order of the rows.
    for (const auto& [text, code] : std::vector<std::pair<std::string, std::string>>{
             {"✓ ru      small+large   3611 МБ", "ru"},
             {"  ar      large", "ar"},
             {"✓ el-gr   large            0 МБ", "el-gr"},
             {"", ""}})
        EXPECT_EQ(u8(qt_settings::_label_code(QString::fromStdString(text))), code) << text;
}

// One row is rendered in three languages. The unit follows the language, while the decimal
// separator stays a dot even in Russian and French.
TEST(SettingsModelTexts, SizesInTheInterfaceLanguage) {
    ModelRow row;
    row.lang = "ru";
    row.small = RU_SMALL;
    row.path = "/m/" + std::string(RU_SMALL);
    row.size_mb = 42;
    struct Case {
        std::string lang, installed, progress;
    };
    for (const Case& c :
         std::vector<Case>{{"en", "✓ ru      small           42 MB", "  (5 / 10 MB, 2.5 MB/s)"},
                           {"ru", "✓ ru      small           42 МБ", "  (5 / 10 МБ, 2.5 МБ/с)"},
                           {"fr", "✓ ru      small           42 Mo", "  (5 / 10 Mo, 2.5 Mo/s)"}}) {
        const i18n::I18n in{c.lang};
        EXPECT_EQ(u8(qt_settings::_installed_label(row, in.translator())), c.installed) << c.lang;
        EXPECT_EQ(u8(qt_settings::_progress_suffix(5 * MiB, 10 * MiB, 2.5, in.translator())),
                  c.progress)
            << c.lang;
    }
}

// The width is the widest text plus 40, held between 210 and 460: 171 gives 211, 420 gives 460,
// while 100 would give 140 and is raised to 210.
TEST(SettingsModelTexts, ListWidthIsBounded) {
    for (const auto& [widest, width] : std::vector<std::pair<int, int>>{
             {0, 210}, {100, 210}, {171, 211}, {300, 340}, {420, 460}, {500, 460}})
        EXPECT_EQ(qt_settings::_list_width(widest), width) << widest;
}

// A download is refused when free space is below 1.2 times the need: 60 needs 72 and 1800 needs
// 2160, and the exact amount is enough. For a need of 1 the limit is 1.2, so 1 is refused and 2
// passes. A free figure of 0 does not refuse.
TEST(SettingsModelTexts, FreeSpaceNeedsTwentyPercentMore) {
    struct Case {
        std::int64_t free, need;
        bool refused;
    };
    for (const Case& c : std::vector<Case>{{71, 60, true},
                                           {72, 60, false},
                                           {2159, 1800, true},
                                           {2160, 1800, false},
                                           {0, 1800, false},
                                           {1, 1, true},
                                           {2, 1, false}})
        EXPECT_EQ(qt_settings::_lacks_space(c.free, c.need), c.refused)
            << c.free << " free for " << c.need;
}

TEST(SettingsModelTexts, ProgressLineAndSpeed) {
    const i18n::I18n in_ru{"ru"};
    const i18n::Translator tr = in_ru.translator();
    // Megabytes are cut, not rounded up: the extra byte leaves 5. A total of 0 is printed as 0.
    EXPECT_EQ(u8(qt_settings::_progress_suffix(5 * MiB + 1, 10 * MiB, 2.5, tr)),
              "  (5 / 10 МБ, 2.5 МБ/с)");
    EXPECT_EQ(u8(qt_settings::_progress_suffix(12 * MiB, 0, 0.0, tr)), "  (12 / 0 МБ, 0.0 МБ/с)");
    // 3 << 31 bytes are 6144 MiB, a figure that no longer fits 32 bits. The speed 0.25 is an exact
    // tie and prints as 0.2.
    EXPECT_EQ(u8(qt_settings::_progress_suffix(3LL << 31, 3LL << 32, 0.25, tr)),
              "  (6144 / 12288 МБ, 0.2 МБ/с)");
    // A total of one byte shows as 0 MB. The double nearest to 0.05 lies slightly above it, hence
    // 0.1.
    EXPECT_EQ(u8(qt_settings::_progress_suffix(0, 1, 0.05, tr)), "  (0 / 0 МБ, 0.1 МБ/с)");

    // 5 MiB in 2 seconds are 2.5 MB/s. Zero elapsed time gives a finite 1000.0, which is what 1
    // MiB in one millisecond comes to. An unknown total or a missing time gives 0.
    EXPECT_DOUBLE_EQ(qt_settings::_speed(5 * MiB, 10 * MiB, 2.0), 2.5);
    EXPECT_DOUBLE_EQ(qt_settings::_speed(MiB, 10 * MiB, 0.0), 1000.0);
    EXPECT_DOUBLE_EQ(qt_settings::_speed(MiB, 0, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(qt_settings::_speed(MiB, 10 * MiB, std::nullopt), 0.0);

    // The percentage is cut as well: 1.9 of 1.95 billion is 97.4 and gives 97. Those byte counts
    // times 100 exceed 32 bits, and a zero total must not be divided by.
    EXPECT_EQ(qt_settings::_percent(5 * MiB + 1, 10 * MiB), 50);
    EXPECT_EQ(qt_settings::_percent(1'900'000'000LL, 1'950'000'000LL), 97);
    EXPECT_EQ(qt_settings::_percent(12 * MiB, 0), 0);
}

// The fixed figures, 60 and 1800, apply while no copy is installed. A copy measuring 3 MB replaces
// the guess, but one that measures 0 MB falls back to it.
TEST_F(SettingsModels, NeededRoomIsAnInstalledCopyOrAFixedGuess) {
    EXPECT_EQ(qt_settings::_need_mb("ru", "small"), 60);
    EXPECT_EQ(qt_settings::_need_mb("ru", "large"), 1800);
    // _need_mb is given no config, so the copy goes to the download directory and not merely to
    // the fixture's default place.
    install(RU_SMALL, 3, models::DOWNLOAD_MODEL_DIR());
    EXPECT_EQ(qt_settings::_need_mb("ru", "small"), 3);
    install(RU_LARGE, 0, models::DOWNLOAD_MODEL_DIR());
    EXPECT_EQ(qt_settings::_need_mb("ru", "large"), 1800);
}

// ---- The list and the blocks -------------------------------------------------------------

TEST_F(SettingsModels, InstalledLanguagesFirstWithTheirSizesAndDiskUse) {
    install(RU_SMALL);
    install(RU_LARGE, 2);
    install(EN_US_SMALL);
    cfg.lang = "ru";
    auto d = open();

    const std::vector<std::string> labels = texts_of(d->models_list);
    // One row per known language: two installed sizes of a language share a row and their disk use
    // is added up.
    ASSERT_EQ(labels.size(), models::known_langs().size());
    EXPECT_EQ(labels[0], "✓ en-us   small            0 MB");
    EXPECT_EQ(labels[1], "✓ ru      small+large      2 MB");
    EXPECT_EQ(labels[2], "  ar      large");
    std::vector<std::string> rest;
    // Past the two installed rows the list must follow the registry's own order, which the loop
    // below rebuilds by leaving those two out.
    for (size_t i = 2; i < labels.size(); ++i)
        rest.push_back(u8(qt_settings::_label_code(QString::fromStdString(labels[i]))));
    std::vector<std::string> want;
    for (const std::string& code : models::known_langs())
        if (code != "ru" && code != "en-us")
            want.push_back(code);
    EXPECT_EQ(rest, want);
    // _rows runs parallel to the list widget, index for index, so the data for a row can be found
    // by its number.
    for (size_t i = 0; i < d->_rows.size(); ++i)
        EXPECT_EQ(d->_rows[i].lang,
                  u8(qt_settings::_label_code(QString::fromStdString(labels[i]))));
    EXPECT_GE(d->models_list->minimumWidth(), 210);
    EXPECT_LE(d->models_list->minimumWidth(), 460);
    // The disk's own figure (other processes write meanwhile, so only its form is fixed).
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Free space: [1-9]\\d* MB$"))
                    .match(d->dl_status->text())
                    .hasMatch())
        << u8(d->dl_status->text());

    // Opens on the record's language, both sizes installed.
    EXPECT_EQ(current_lang(*d), "ru");
    // The native name is wrapped in U+2068 and U+2069, the Unicode isolate pair, so its direction
    // cannot reorder the text around it.
    EXPECT_EQ(u8(d->model_info->text()), "\u2068Русский\u2069 (ru)");
    // The same two blocks are redrawn for each picked language, so these references stay good for
    // all the checks below.
    ModelBox& small = d->_box("small");
    ModelBox& large = d->_box("large");
    EXPECT_EQ(u8(small.title->text()), "Small · vosk-model-small-ru-0.22");
    EXPECT_EQ(u8(large.title->text()), "Large · vosk-model-ru-0.42");
    EXPECT_EQ(u8(small.state->text()), "Installed · 0 MB");
    EXPECT_EQ(u8(large.state->text()), "Installed · 2 MB");
    for (ModelBox* b : {&small, &large}) {
        EXPECT_FALSE(b->box->isHidden());
        EXPECT_TRUE(b->download->isHidden());
        EXPECT_FALSE(b->delete_->isHidden());
        EXPECT_FALSE(b->warm->isHidden());
        EXPECT_EQ(u8(b->warm->toolTip()), "Load this model now so that recording starts at once");
    }
    // The warning goes with a large model that is offered but not yet installed: hidden here for
    // ru, shown for en-us and ar, hidden for ca, which has no large one.
    EXPECT_TRUE(d->model_warn->isHidden());

    // Only the small one: the large one offered for download, with the warning.
    pick(*d, "en-us");
    EXPECT_EQ(u8(d->model_info->text()), "\u2068English (US)\u2069 (en-us)");
    EXPECT_EQ(u8(large.state->text()), "Not installed");
    EXPECT_EQ(u8(large.download->text()), "Download · vosk-model-en-us-0.22");
    EXPECT_FALSE(large.download->isHidden());
    EXPECT_TRUE(large.delete_->isHidden());
    EXPECT_TRUE(large.warm->isHidden());
    EXPECT_FALSE(small.warm->isHidden());
    EXPECT_FALSE(d->model_warn->isHidden());
    EXPECT_EQ(u8(d->model_warn->text()),
              "A large model gives better results but needs more memory and disk space.");

    // Nothing installed and no small model in the registry.
    pick(*d, "ar");
    EXPECT_EQ(u8(d->model_info->text()),
              "\u2068العربية\u2069 (ar) · No model of this language is installed yet · small — not "
              "available for this language");
    // The right-to-left name keeps to itself: the line reads left to right, as its words do.
    EXPECT_FALSE(d->model_info->text().isRightToLeft());
    EXPECT_TRUE(small.box->isHidden());
    EXPECT_FALSE(large.box->isHidden());
    EXPECT_FALSE(d->model_warn->isHidden());

    // No large model in the registry: no block and no warning.
    pick(*d, "ca");
    EXPECT_TRUE(large.box->isHidden());
    EXPECT_FALSE(small.box->isHidden());
    EXPECT_EQ(u8(small.download->text()), "Download · vosk-model-small-ca-0.4");
    EXPECT_TRUE(d->model_warn->isHidden());
    // Browsing the list is not an edit, so Apply stays disabled.
    EXPECT_FALSE(d->ok_btn->isEnabled());
}

TEST_F(SettingsModels, TheSelectedLanguageSurvivesEveryRefill) {
    install(RU_SMALL);
    auto d = open();
    pick(*d, "fa");
    const int before = d->models_list->currentRow();

    // As after a download: the row moved up among the installed languages.
    install(FA_SMALL);
    // The argument names the language to select after the refill; without one, as further down,
    // the current language is kept.
    d->_fill_models("fa");
    EXPECT_EQ(current_lang(*d), "fa");
    EXPECT_LT(d->models_list->currentRow(), before);
    EXPECT_EQ(u8(d->models_list->currentItem()->text()), "✓ fa      small            0 MB");
    EXPECT_EQ(u8(d->_box("small").state->text()), "Installed · 0 MB");

    // As after deleting its only model: the same language, down in the other group.
    fs::remove_all(models_dir / FA_SMALL);
    d->_fill_models();
    EXPECT_EQ(current_lang(*d), "fa");
    EXPECT_EQ(u8(d->models_list->currentItem()->text()), "  fa      small,large");
    EXPECT_NE(d->model_info->text().indexOf(QStringLiteral("No model of this language")), -1);

    // The same row number still renders the new data.
    pick(*d, "ru");
    ASSERT_EQ(d->models_list->currentRow(), 0);
    install(RU_LARGE);
    d->_fill_models();
    // The row number is 0 before and after, so a redraw that waited for the number to change would
    // leave the old state on screen.
    EXPECT_EQ(d->models_list->currentRow(), 0);
    EXPECT_EQ(u8(d->_box("large").state->text()), "Installed · 0 MB");
    EXPECT_TRUE(d->model_warn->isHidden());

    // A language without a row, or none at all: the first row.
    d->_fill_models("xx");
    EXPECT_EQ(d->models_list->currentRow(), 0);
    cfg.lang = "";
    // The temporary dialog lives until the end of the statement, and the first one stays open
    // beside it.
    EXPECT_EQ(open()->models_list->currentRow(), 0);
    cfg.lang = "zz";
    EXPECT_EQ(open()->models_list->currentRow(), 0);

    // Whole first words only: "ar" is not inside "large", "en" is not "en-us".
    EXPECT_EQ(u8(d->models_list->item(d->_row_of_lang("ar"))->text()), "  ar      large");
    EXPECT_EQ(d->_row_of_lang("en"), -1);
    EXPECT_EQ(d->_row_of_lang("a"), -1);
    EXPECT_EQ(d->_row_of_lang("small+large"), -1);
}

TEST_F(SettingsModels, BlocksRenderTheStoredRow) {
    install(RU_LARGE, 1);
    auto d = open();
    // A stored row without sizes or paths: measured now, under the download directory.
    ModelRow row;
    row.lang = "ru";
    row.large = RU_LARGE;
    // Called directly, past the selection. A filled archive name marks a size as installed, while
    // the registry decides which blocks are shown at all, so the empty `small` appears as a
    // download.
    d->_update_model_boxes(row);
    EXPECT_EQ(u8(d->_box("large").state->text()), "Installed · 1 MB");
    EXPECT_EQ(u8(d->_box("small").state->text()), "Not installed");
    EXPECT_EQ(u8(d->_box("small").download->text()), "Download · vosk-model-small-ru-0.22");

    // A language outside the registry hides both blocks and leaves their texts.
    ModelRow unknown;
    unknown.lang = "xx";
    d->_update_model_boxes(unknown);
    EXPECT_TRUE(d->_box("small").box->isHidden());
    EXPECT_TRUE(d->_box("large").box->isHidden());
    EXPECT_EQ(u8(d->_box("large").state->text()), "Installed · 1 MB");

    // Relabelling keeps the archive name while a row is picked, and only then.
    pick(*d, "ru");
    d->_retranslate_models();
    EXPECT_EQ(u8(d->_box("small").download->text()), "Download · vosk-model-small-ru-0.22");
    // -1 clears the selection, which leaves no row to take an archive name from.
    d->models_list->setCurrentRow(-1);
    d->_retranslate_models();
    EXPECT_EQ(u8(d->_box("small").download->text()), "Download");
    EXPECT_EQ(u8(d->btn_dl_cancel->text()), "Cancel");
}

// ---- Downloads ---------------------------------------------------------------------------

TEST_F(SettingsModels, ADownloadInstallsSelectsAndListsTheModel) {
    install(RU_SMALL);
    testkit::ModelHost host;
    // Two chunks make up the 2 MB that the labels show after the download.
    host.serve_model(EN_US_SMALL, {200, {}, {}, -1, 300}, 2 * models::DOWNLOAD_CHUNK);
    auto d = open();
    EXPECT_EQ(data_items(d->lang_box), (std::vector<std::string>{"ru"}));
    pick(*d, "en-us");
    d->_box("small").download->click();
    // click() returns while the download is still under way, and the controls must already be
    // locked before the event loop runs again.
    EXPECT_TRUE(locked(*d));
    EXPECT_EQ(d->dl_progress->value(), 0);
    ASSERT_NE(d->_download_task, nullptr);
    EXPECT_EQ(d->_download_task->model_dir, models_dir);
    ASSERT_TRUE(settled(*d));

    EXPECT_EQ(u8(d->dl_status->text()), "The model for en-us is ready.");
    EXPECT_TRUE(unlocked(*d));
    EXPECT_EQ(current_lang(*d), "en-us");
    EXPECT_EQ(u8(d->models_list->currentItem()->text()), "✓ en-us   small            2 MB");
    EXPECT_EQ(u8(d->_box("small").state->text()), "Installed · 2 MB");
    // The language picker on the dialog is refilled too, without a restart or a reopened dialog.
    EXPECT_EQ(data_items(d->lang_box), (std::vector<std::string>{"ru", "en-us"}));
    EXPECT_TRUE(models::validate_model_dir(models_dir / EN_US_SMALL).empty());
    EXPECT_FALSE(has_part_file(models_dir));
    // Unlike a warm-up, a download leaves the record alone and does not count as an edit to apply.
    EXPECT_FALSE(d->ok_btn->isEnabled());
    EXPECT_EQ(cfg.lang, "ru");
}

TEST_F(SettingsModels, AFailedDownloadSaysWhatFailedThenTheServersAnswer) {
    testkit::ModelHost host; // every attempt is a 404
    auto d = open();
    pick(*d, "en-us");
    const std::string free_line = u8(d->dl_status->text());
    Boxes boxes({Boxes::press(QMessageBox::Ok)}, 30000);
    d->_box("small").download->click();
    // The failure arrives through the event loop after click() has returned, so the test has to
    // wait for the box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen().empty(); }, 30000));
    const Seen& box = boxes.seen().front();
    EXPECT_EQ(box.title, "Models");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    // The text carries the server's answer; plain text shows it literally, where automatic
    // detection could treat it as markup.
    EXPECT_EQ(box.format, Qt::PlainText);
    // rfind with position 0 matches only at the very start, so the translated cause must come
    // first and the HTTP status after it.
    EXPECT_EQ(box.text.rfind(en.t("error.net_not_found") + "\n\nHTTP 404: https://", 0), 0u)
        << box.text;
    // The dialog is English, so no Russian wording may get into the message.
    EXPECT_EQ(box.text.find("скачать"), std::string::npos) << box.text;
    // A failure clears the status line; the last check shows that it held the free space before.
    EXPECT_EQ(u8(d->dl_status->text()), "");
    EXPECT_EQ(d->_download_task, nullptr);
    EXPECT_TRUE(unlocked(*d));
    EXPECT_EQ(current_lang(*d), "en-us");
    EXPECT_FALSE(has_part_file(models_dir));
    EXPECT_NE(free_line, "");
}

TEST_F(SettingsModels, CancelStopsMidDownloadAndNothingEndsTheDialogMeanwhile) {
    testkit::ModelHost host;
    host.serve_model(EN_US_SMALL, {200, {}, {}, -1, 300}, 3 * models::DOWNLOAD_CHUNK);
    auto d = open();
    pick(*d, "en-us");
    // An unsaved edit enables Apply. Without it the Apply exit below would click a disabled button
    // and prove nothing.
    d->out_edit->setText(QStringLiteral("/typed"));
    const config::Config before = cfg;
    d->_box("small").download->click();
    ASSERT_NE(d->_download_task, nullptr);
    // Holds the task in the middle of the download, so that the checks below do not race against
    // its end.
    testkit::ProgressHold hold(d->_download_task->signals_);
    ASSERT_TRUE(hold.wait_held());
    // The task being held does not mean that the dialog has handled its progress, so the event
    // loop runs until the bar moves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->dl_progress->value() > 0; }, 20000));
    EXPECT_TRUE(has_part_file(models_dir));
    const QRegularExpression line(QStringLiteral(
        "^Downloading en-us small: (\\d+)%  \\((\\d+) / (\\d+) MB, \\d+\\.\\d MB/s\\)$"));
    const auto match = line.match(d->dl_status->text());
    ASSERT_TRUE(match.hasMatch()) << u8(d->dl_status->text());
    // The percentage in the text and the bar must agree. At the hold one of the three chunks has
    // arrived, hence 1 / 3 MB.
    EXPECT_EQ(match.captured(1).toInt(), d->dl_progress->value());
    EXPECT_EQ(match.captured(2), QStringLiteral("1"));
    EXPECT_EQ(match.captured(3), QStringLiteral("3"));

    const std::vector<std::pair<const char*, std::function<void()>>> exits = {
        {"Escape", [&] { QTest::keyClick(d.get(), Qt::Key_Escape); }},
        {"close", [&] { EXPECT_FALSE(d->close()); }},
        {"Cancel",
         [&] { d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click(); }},
        {"Apply", [&] { d->ok_btn->click(); }},
    };
    for (const auto& [name, leave] : exits) {
        SCOPED_TRACE(name);
        // Cleared each time, so every exit has to bring up the message itself and cannot pass on
        // the previous one's.
        d->dl_status->clear();
        leave();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(u8(d->dl_status->text()), "A download is running: cancel it first.");
        EXPECT_EQ(cfg, before);
    }

    // Cancelling waits for the task's word.
    d->btn_dl_cancel->click();
    EXPECT_TRUE(locked(*d));
    // The held task can take notice of the cancellation only now; without the release settled()
    // would run into its time limit.
    hold.release();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(u8(d->dl_status->text()), "Download cancelled.");
    EXPECT_TRUE(unlocked(*d));
    EXPECT_FALSE(has_part_file(models_dir));
    EXPECT_FALSE(fs::exists(models_dir / EN_US_SMALL));
    EXPECT_EQ(current_lang(*d), "en-us");

    // With no task left Escape closes the dialog again, and the typed folder is dropped without
    // reaching cfg.
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(cfg, before);
}

TEST_F(SettingsModels, FreeSpaceAndTheRegistryAreCheckedBeforeStarting) {
    testkit::ModelHost host;
    host.serve_model(EN_US_SMALL);
    auto d = open();
    // Replaces the free-space and delete functions, and the status line shows the new figure at
    // once. 71 is one short of the 72 needed for a 60 MB model.
    d->set_disk({[](const fs::path&) -> std::int64_t { return 71; }, models::delete_model});
    EXPECT_EQ(u8(d->dl_status->text()), "Free space: 71 MB");
    pick(*d, "en-us");
    {
        Boxes boxes({Boxes::press(QMessageBox::Ok)});
        d->_box("small").download->click();
        // The space check runs inside click(), so its box has already been answered when click()
        // returns. No request may have reached the server.
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].title, "Models");
        EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.seen()[0].text, "Not enough disk space: 60 MB needed, 71 MB free.");
        EXPECT_EQ(d->_download_task, nullptr);
        EXPECT_EQ(host.server.requests().size(), 0u);
    }
    // A size the registry lacks for the language; a size that is none at all.
    pick(*d, "ar");
    {
        Boxes boxes({Boxes::press(QMessageBox::Ok)});
        // Called directly, because the block of a size missing from the registry is hidden and has
        // no button to press.
        d->_start_download("small");
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Information);
        EXPECT_EQ(boxes.seen()[0].text, "ar: Model size small — not available for this language");
    }
    {
        Boxes boxes({Boxes::press(QMessageBox::Ok)}, 300);
        d->_start_download("medium");
        // Waits 100 ms longer than the 300 ms given to the answer, so that a box opening a little
        // late would be caught too.
        QTest::qWait(400);
        EXPECT_TRUE(boxes.seen().empty());
        EXPECT_EQ(d->_download_task, nullptr);
    }
    // 72 MiB is enough.
    d->set_disk({[](const fs::path&) -> std::int64_t { return 72; }, models::delete_model});
    pick(*d, "en-us");
    d->_box("small").download->click();
    ASSERT_NE(d->_download_task, nullptr);
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(u8(d->dl_status->text()), "The model for en-us is ready.");
}

// ---- Warm-up and deletion ----------------------------------------------------------------

TEST_F(SettingsModels, WarmUpSelectsTheMainWindowsPickersQuietlyAndLoadsOnce) {
    install(RU_SMALL);
    StandInWindow window;
    // The window's pickers are filled while ru is the only model, so warming up en-us has to
    // refill them from disk before it can select it.
    qt_pickers::fill_lang_combo(window.lang, std::vector<fs::path>{models_dir}, "ru");
    qt_pickers::fill_size_combo(window.size, "ru", "auto");
    install(EN_US_SMALL); // arrived after the window's last fill
    cfg.lang = "ru";
    cfg.size = "auto";
    int warms = 0;
    std::string seen_lang, seen_size;
    auto d = open(&window, [&] {
        ++warms;
        // Read inside the callback, which shows that both pickers are already set when the load
        // starts.
        seen_lang = u8(window.lang->currentData().toString());
        seen_size = u8(window.size->currentData().toString());
    });
    ASSERT_EQ(d->_main_window(), &window);

    // A size that is not installed does nothing.
    pick(*d, "en-us");
    const QString status = d->dl_status->text();
    // The button for a missing size is hidden, so the method is called directly; neither the
    // callback nor the status line may react.
    d->_warm_model("large");
    EXPECT_EQ(warms, 0);
    EXPECT_EQ(d->dl_status->text(), status);

    d->_box("small").warm->click();
    EXPECT_EQ(warms, 1);
    EXPECT_EQ(seen_lang, "en-us");
    EXPECT_EQ(seen_size, "small");
    // The pickers moved with their signals blocked. A signal would reach the window's own handlers
    // as if the user had chosen, next to the one callback. The blocking must be lifted afterwards.
    EXPECT_EQ(window.changes, 0);
    EXPECT_EQ(data_items(window.lang), (std::vector<std::string>{"ru", "en-us"}));
    EXPECT_EQ(u8(window.size->currentText()), "Small");
    EXPECT_FALSE(window.lang->signalsBlocked());
    EXPECT_FALSE(window.size->signalsBlocked());
    EXPECT_EQ(cfg.lang, "en-us");
    EXPECT_EQ(cfg.size, "small");
    EXPECT_EQ(u8(d->dl_status->text()), "Loading the model en-us / small…");
    EXPECT_FALSE(d->ok_btn->isEnabled());
}

TEST_F(SettingsModels, WarmUpWithoutTheMainWindow) {
    install(RU_LARGE);
    QMainWindow other; // a window without the pickers does not count
    QWidget plain;
    for (QWidget* parent : std::vector<QWidget*>{nullptr, &plain, &other}) {
        // Set anew for each parent, because the previous pass wrote ru / large into the shared
        // record.
        cfg.lang = "en-us";
        cfg.size = "auto";
        int warms = 0;
        auto d = open(parent, [&] { ++warms; });
        EXPECT_EQ(d->_main_window(), nullptr);
        pick(*d, "ru");
        d->_box("large").warm->click();
        EXPECT_EQ(warms, 1);
        EXPECT_EQ(cfg.lang, "ru");
        EXPECT_EQ(cfg.size, "large");
    }
    // And without a callback only the record and the status change.
    auto d = open();
    pick(*d, "ru");
    // The last pass left "large" here; another value makes the write visible.
    cfg.size = "small";
    d->_box("large").warm->click();
    EXPECT_EQ(cfg.size, "large");
    EXPECT_EQ(u8(d->dl_status->text()), "Loading the model ru / large…");
}

TEST_F(SettingsModels, DeletingOneOfTwoSizesAfterTheQuestion) {
    install(RU_SMALL);
    install(RU_LARGE, 2);
    auto d = open();
    pick(*d, "ru");
    const std::string free_line = u8(d->dl_status->text());
    {
        // The first question is answered with No and the second dismissed with Escape, and both
        // must keep the files and the status line.
        Boxes boxes({Boxes::press(QMessageBox::No),
                     [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }});
        d->_box("large").delete_->click();
        d->_box("large").delete_->click();
        ASSERT_EQ(boxes.seen().size(), 2u);
        const Seen& ask = boxes.seen()[0];
        EXPECT_EQ(ask.title, "Models");
        EXPECT_EQ(ask.icon, QMessageBox::Question);
        EXPECT_EQ(ask.text, "Delete the model Large (vosk-model-ru-0.42)? 2 MB will be freed.");
        EXPECT_EQ(ask.buttons, QMessageBox::Yes | QMessageBox::No);
        // With No as the default, a stray Enter deletes nothing.
        EXPECT_EQ(ask.default_button, QMessageBox::No);
        EXPECT_TRUE(fs::exists(models_dir / RU_LARGE));
        EXPECT_EQ(u8(d->dl_status->text()), free_line);
    }
    {
        Boxes boxes({Boxes::press(QMessageBox::Yes)});
        d->_box("large").delete_->click();
        ASSERT_EQ(boxes.seen().size(), 1u);
    }
    EXPECT_FALSE(fs::exists(models_dir / RU_LARGE));
    EXPECT_TRUE(fs::exists(models_dir / RU_SMALL));
    EXPECT_EQ(current_lang(*d), "ru");
    EXPECT_EQ(u8(d->models_list->currentItem()->text()), "✓ ru      small            0 MB");
    EXPECT_EQ(u8(d->dl_status->text()), "Model deleted, 2 MB freed.");
    EXPECT_EQ(data_items(d->lang_box), (std::vector<std::string>{"ru"}));
    // The large size is on offer again, and the warning comes back with it.
    EXPECT_FALSE(d->model_warn->isHidden());

    // The last size: the language stays picked, down among the downloads.
    {
        Boxes boxes({Boxes::press(QMessageBox::Yes)});
        d->_box("small").delete_->click();
    }
    EXPECT_EQ(current_lang(*d), "ru");
    EXPECT_EQ(u8(d->models_list->currentItem()->text()), "  ru      small,large");
    EXPECT_EQ(u8(d->model_info->text()),
              "\u2068Русский\u2069 (ru) · No model of this language is installed yet");
    EXPECT_EQ(d->lang_box->count(), 0);
    EXPECT_FALSE(d->ok_btn->isEnabled());

    // Nothing left to delete: no question.
    Boxes none({Boxes::press(QMessageBox::Yes)}, 300);
    // The delete button is hidden by now, so the method is called directly; it has to stop before
    // asking.
    d->_delete_model("small");
    QTest::qWait(400);
    EXPECT_TRUE(none.seen().empty());
}

TEST_F(SettingsModels, RefusalsAndFilesLeftBehindAreReportedAsFailures) {
    install(EN_US_SMALL);
    install(RU_SMALL);
    auto d = open();
    pick(*d, "en-us");
    const fs::path model = models_dir / EN_US_SMALL;
    const std::string free_line = u8(d->dl_status->text());
    {
        // The directory stops being a model while the question is open: the removal refuses.
        Boxes boxes({[&](QMessageBox& box) {
                         fs::remove(model / "am" / "final.mdl");
                         box.button(QMessageBox::Yes)->click();
                     },
                     Boxes::press(QMessageBox::Ok)});
        d->_box("small").delete_->click();
        // One click opens both boxes, the question and then the failure, so both are recorded when
        // it returns.
        ASSERT_EQ(boxes.seen().size(), 2u);
        EXPECT_EQ(boxes.seen()[1].title, "Models");
        EXPECT_EQ(boxes.seen()[1].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.seen()[1].format, Qt::PlainText);
        EXPECT_EQ(boxes.seen()[1].text, en.t("error.model_not_removed") + "\n\n" + model.string());
        EXPECT_TRUE(fs::exists(model));
        // A refusal does not refill the list: the row still shows the mark, although the model has
        // just lost a file.
        EXPECT_EQ(u8(d->models_list->currentItem()->text()), "✓ en-us   small            0 MB");
        EXPECT_EQ(u8(d->dl_status->text()), free_line);
    }

    // A removal that leaves files behind: a failure, with the lists refilled all the same.
    const fs::path ru = models_dir / RU_SMALL;
    // Stands in for a deletion that stops halfway: it removes one subdirectory, leaves the model's
    // own directory and still reports 7 MB freed. The dialog has to go by what remains on disk.
    d->set_disk({models::free_space_mb, [](const fs::path& path) -> std::int64_t {
                     fs::remove_all(path / "am");
                     return 7;
                 }});
    pick(*d, "ru");
    Boxes boxes({Boxes::press(QMessageBox::Yes), Boxes::press(QMessageBox::Ok)});
    d->_box("small").delete_->click();
    ASSERT_EQ(boxes.seen().size(), 2u);
    EXPECT_EQ(boxes.seen()[1].text,
              "Some files of the model could not be removed. What is left is in " + ru.string());
    EXPECT_EQ(boxes.seen()[1].icon, QMessageBox::Warning);
    EXPECT_TRUE(fs::exists(ru));
    EXPECT_EQ(current_lang(*d), "ru");
    EXPECT_EQ(u8(d->models_list->currentItem()->text()), "  ru      small,large");
    // Neither directory counts as a model any more: ru lost its "am" folder here and en-us lost
    // final.mdl above. This refill is the one that notices both.
    EXPECT_EQ(d->lang_box->count(), 0);
    EXPECT_EQ(d->dl_status->text().indexOf(QStringLiteral("deleted")), -1);
}
