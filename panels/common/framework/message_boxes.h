#pragma once
// Every message box a panel or dialog shows goes through here, so that a scope can mute
// them while a device write runs and tell whether what it swallowed reads as a failure.

#include <QMessageBox>
#include <QString>
#include <functional>

class MessageBoxService {
public:
    using Button = QMessageBox::StandardButton;
    using Buttons = QMessageBox::StandardButtons;

    static Button information(QWidget* parent, const QString& title, const QString& text,
                              Buttons buttons = QMessageBox::Ok, Button default_button = QMessageBox::NoButton);
    static Button warning(QWidget* parent, const QString& title, const QString& text,
                          Buttons buttons = QMessageBox::Ok, Button default_button = QMessageBox::NoButton);
    static Button critical(QWidget* parent, const QString& title, const QString& text,
                           Buttons buttons = QMessageBox::Ok, Button default_button = QMessageBox::NoButton);
    static Button question(QWidget* parent, const QString& title, const QString& text,
                           Buttons buttons = Buttons(QMessageBox::Yes | QMessageBox::No),
                           Button default_button = QMessageBox::NoButton);
    // Runs a box the caller built itself; answers what QMessageBox::exec() answers.
    static int exec(QMessageBox& box);
    // A warning shown once the event loop takes its next event, while `parent` lives: for a box
    // that a step deep inside an attach, a detach or a release brings, whose modal loop must not
    // run in the middle of that step. A muting scope alive now swallows it now; while a
    // HoldBoxesAfterStep lives, it waits for the hold's end.
    static void warning_after_this_step(QWidget* parent, const QString& title, const QString& text);

    // What a shown box was, for tests and for the muting scope.
    struct Record {
        enum class Kind { information, warning, critical, question, custom } kind;
        QString title;
        QString text;
    };
    // Test hook: when set, boxes are not shown; the hook answers in place of the user.
    // Returns the button (or exec() result) the box answers.
    using Hook = std::function<int(const Record&)>;
    static void set_test_hook(Hook hook);
};

// RAII: while any hold lives, the boxes of warning_after_this_step wait, in the order they came.
// When the last hold ends, each box whose parent still lives goes on as warning_after_this_step
// goes: swallowed by a muting scope alive at that end, else shown at the next event. For work
// that runs event loops of its own before it is done (the main window's Retry, which detaches
// the panel and then lets events run while it reopens the link): a box those loops opened would
// hold the work up until the user answers it.
class HoldBoxesAfterStep {
public:
    HoldBoxesAfterStep();
    ~HoldBoxesAfterStep();
    HoldBoxesAfterStep(const HoldBoxesAfterStep&) = delete;
    HoldBoxesAfterStep& operator=(const HoldBoxesAfterStep&) = delete;
};

// RAII: while alive, no box reaches the screen (the whole UI thread).
// Information boxes are dropped; warning, critical and question boxes are dropped and mark
// failure; a custom box is dropped and marks failure when its title and text hold an error word.
class SuppressAllMessageBoxes {
public:
    SuppressAllMessageBoxes();
    ~SuppressAllMessageBoxes();
    SuppressAllMessageBoxes(const SuppressAllMessageBoxes&) = delete;
    SuppressAllMessageBoxes& operator=(const SuppressAllMessageBoxes&) = delete;

    bool failure_seen() const { return _failed; }
    void mark_failed() { _failed = true; }

private:
    friend class MessageBoxService;
    SuppressAllMessageBoxes* _previous = nullptr;
    bool _failed = false;
};
