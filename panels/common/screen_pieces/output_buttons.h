#pragma once
// The checkable buttons of a module's outputs or relays, and the row that switches them all.

#include "panels/common/framework/worker_pair.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>

class QGridLayout;
class QHBoxLayout;
class QPushButton;

// The four looks of an output button: normal, hovered, checked, disabled.
QString output_button_style(int radius);
// A checkable output button of a fixed size, disabled as built.
QPushButton* make_output_button(const QString& text, int width, int height, int point_size, int radius);

// The output buttons of a panel: their clicks, the states last shown, and the gate that keeps
// writes off the wire while the panel may not send them. A button whose write was never sent,
// or failed, goes back to the state it showed before the click.
class OutputButtons : public QObject {
    Q_OBJECT
public:
    // `may_write` answers whether a write may be sent now.
    OutputButtons(QObject* parent, std::function<bool()> may_write);

    // Adds output buttons.size(); its click writes that output with the new checked state.
    void add(QPushButton* button);
    // The row of the two buttons that switch every output, texts as the module names them, each
    // shaped by `shape`, then a stretch. They are enabled and disabled with the output buttons,
    // so they look able to act exactly while a write may go out; disabled as built.
    struct AllRow {
        QHBoxLayout* row;
        QPushButton* on;
        QPushButton* off;
    };
    AllRow make_all_row(const QString& on_text, const QString& off_text, int spacing,
                        const std::function<void(QPushButton*)>& shape);
    // The block of a module with a few relays, into `grid`: "All ON" / "All OFF" (34 px high,
    // `all_spacing` apart) across the first two columns, then a button per name, two by two,
    // 130 × 45 px with a pointing hand.
    AllRow lay_out_pairs(QGridLayout* grid, const QStringList& names, int all_spacing);
    // States from `bits` (false where the list is shorter), shown without sending a write;
    // every button enabled, the all row's too.
    void show_states(const QVector<bool>& bits);
    // Every button, the all row's too.
    void enable_all();
    // Every button disabled, the all row's too; the checked states stay.
    void disable_all();
    // Unchecked and disabled, every state false (a detached panel); the all row disabled.
    void clear();
    int active() const { return int(states.count(true)); }

    QList<QPushButton*> buttons;
    QVector<bool> states;

signals:
    // Requests, queued by the panel to its worker.
    void _sig_write_one(int index, bool state);
    void _sig_write_all(bool state);

public slots:
    void write_point(int index, bool state);
    void all_on();
    void all_off();
    void _on_write_failed(int index, bool requested_state);

private:
    void set_all_row_enabled(bool enabled);

    const std::function<bool()> _may_write;
    QList<QPushButton*> _all_row;
};

// The buttons' writes (one output, all of them) to the pair's worker, and, where the worker
// reports a failed write (write_failed), the button put back. The worker's slots are write_single
// and write_all unless given.
template <class W, class Target = W>
void connect_output_buttons(WorkerPair<W>& pair, OutputButtons* buttons,
                            void (Target::*write_one)(int, bool) = &W::write_single,
                            void (Target::*write_all)(bool) = &W::write_all) {
    pair.connect_request(buttons, &OutputButtons::_sig_write_one, write_one);
    pair.connect_request(buttons, &OutputButtons::_sig_write_all, write_all);
    if constexpr (requires { &W::write_failed; })
        pair.connect_result(&W::write_failed, buttons, &OutputButtons::_on_write_failed);
}
