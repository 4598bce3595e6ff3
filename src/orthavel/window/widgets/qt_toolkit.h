// What the toolkit says on its own: its translations (the file dialog, the buttons of
// questions, the colour and font choosers) in the interface language, and which of its
// warnings reach standard error; what it reads ahead, and the pool of that work.
#pragma once

#include <QFuture>
#include <QPromise>
#include <QString>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <string>

namespace orthavel::qt_toolkit {

// The toolkit's catalogue of a dictionary code ("zh" reads the simplified Chinese one), or an
// empty name when the toolkit ships none for it.
QString catalogue_name(const std::string& lang);

// Installs the toolkit's own translation for the interface language in place of the one
// installed before (none is left when the toolkit has none for that language), and makes the
// language's locale the application's default (follow_locale); whether a translation is
// installed now. Needs the application object.
bool use_language(const std::string& lang);

// Makes the locale of a dictionary code the application's default, so that what the toolkit
// takes from the locale (the type of a file in a file dialog, say) is in that language, and
// gives the toolkit, from the dictionaries, the few texts of its own that its catalogues leave
// untranslated (the type of a folder); a code the toolkit has no locale for changes nothing.
// Needs the application object.
void follow_locale(const std::string& lang);

// The language whose toolkit translation is installed, or empty.
std::string current_language();

// Drops the toolkit's "OpenType support missing" warnings, which name a font lacking a script
// and nothing a user can act on; every other message goes on as before. Once per process.
void quiet_font_warnings();

// Reads on workers, as soon as the application object exists, what the toolkit otherwise reads
// on the window's thread just before the first frame: the system's font list and the session
// bus the first menu bar asks. Once per process.
void read_ahead();

// When the session bus, asked ahead, had no global menu, the menu bars made from now on ask it
// nothing (they would find none and draw themselves in their window anyway). Does nothing
// while that answer has not come, or when there is one.
void leave_out_absent_global_menu();

// The pool of the work done ahead for the toolkit (the font list, the session bus, pictures):
// three threads of its own. Never Qt's shared pool, which the raster engine hands the parts of its
// large fills to and which the window's thread then waits for; and never the program's long
// work, so a task here never waits behind a take or a load.
QThreadPool& pool();

// Runs `work` as a task of that pool; the future gives its result or its exception once it is
// finished. The window's thread never waits for it: it asks isFinished(), or has a
// QFutureWatcher tell it.
template <class Work> auto in_pool(Work work) -> QFuture<decltype(work())> {
    using Result = decltype(work());
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    pool().start([promise, work = std::move(work)]() mutable {
        try {
            promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

} // namespace orthavel::qt_toolkit
