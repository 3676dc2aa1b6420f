// Texts of the position display: minutes and seconds, and the gauge's size hint.
#pragma once

#include <QString>

// "MM:SS" for a number of milliseconds; negative counts as 0, an exact half
// second rounds to the even neighbour, minutes are not capped ("100:00").
QString mSecToMMSS(int iMsec);

// "Размер: 02:05  (125400 мсек)" for a length of 125400 ms.
QString SizeHintText(int maxValue);

// What Play shows before it knows the new length.
QString SizeHintResetText();

// The gauge's hint while the player reads its way to a place further in:
// "Чтение файла: 37 %".
QString ReadingHintText(int percent);
