// The window's small pictures (image buttons, folder list), drawn in code at
// 16 x 16, each with its own grey form for a disabled button.
#pragma once

#include <QIcon>
#include <QImage>

enum class ButtonPicture {
    GoStart,  // blue arrowhead to the left over a red line
    GoPrevB,  // hand pointing left on a red square
    GoPrev,   // hand pointing left
    GoNext,   // hand pointing right
    GoNextB,  // hand pointing right on a red square
    GoEnd,    // blue arrowhead to the right over a red line
    Play,     // loudspeaker with red sound lines
    Stop,     // red prohibition sign over a black upright mark
    Pause,    // two black bars in a cyan-edged frame
    Resume,   // black triangle in a cyan-edged frame
    Help,     // red question mark on a yellow disc
    Defaults, // black and grey rings around a yellow centre
    FolderOpen,   // open yellow folder: the path to the current folder
    FolderClosed, // closed yellow folder: a sub-folder
};

// The enabled picture at the given scale (1: 16 x 16 pixels).
QImage ButtonImage(ButtonPicture picture, int scale = 1);
// The same picture in grey, for a disabled button.
QImage GreyButtonImage(ButtonPicture picture, int scale = 1);
// Both forms at scales 1 and 2, as Normal and Disabled modes. Each form is
// drawn the first time it is shown: most buttons are never seen disabled or
// at scale 2, and the window appears sooner without drawing them up front.
QIcon ButtonIcon(ButtonPicture picture);
