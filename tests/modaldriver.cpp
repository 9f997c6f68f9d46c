/*
 * Runs the next queued action once per new modal widget, marking it seen before the action can
 * re-enter the event loop.
 */
#include "modaldriver.h"

#include <QMessageBox>

void ModalDriver::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal == last || actions.isEmpty())
        return;
    last = modal;
    ++count;
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        texts << box->text();
    const Action action = actions.takeFirst();
    action(modal);
}
