// The window's event handlers, one method per event of its controls.
#include "ui/main/TfMain.h"

#include <QCoreApplication>

void TfMain::FormCreate() {}

void TfMain::FormCloseQuery() {}

void TfMain::TimerMainTimer() {}

void TfMain::cxBtnPlayClick() {}

void TfMain::cxBtnStopClick() {}

void TfMain::cxBtnPauseClick() {}

void TfMain::cxBtnResumeClick() {}

void TfMain::TimerTrackTimer() {}

void TfMain::TimerFileTimer() {}

void TfMain::MP1Notify() {}

void TfMain::cxBtnGoStartClick() {}

void TfMain::cxBtnGoPrevBClick() {}

void TfMain::cxBtnGoPrevClick() {}

void TfMain::cxBtnGoNextClick() {}

void TfMain::cxBtnGoNextBClick() {}

void TfMain::cxBtnGoEndClick() {}

void TfMain::cxTrackBar1PropertiesChange() {}

void TfMain::cxTrackBar1MouseUp() {}

// Choosing a file plays nothing; Play plays the selected item.
void TfMain::FLBClick() {
    QCoreApplication::processEvents();
}

// Stop puts the position label back to 0, so the double-clicked file plays
// from its beginning whatever played before.
void TfMain::FLBDblClick() {
    QCoreApplication::processEvents();
    cxBtnStopClick();
    QCoreApplication::processEvents();
    cxBtnPlayClick();
}

void TfMain::cbYesAutoPlayOnStartClick() {}

void TfMain::cbYesWinSizeSaveClick() {}

void TfMain::SE_TimerTrack_IntervalExit() {}

void TfMain::cxButton1Click() {}

void TfMain::cxBtnHelpClick() {}
