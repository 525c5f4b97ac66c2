#pragma once
// Colours shared by the shell and the common widgets.

#include <QColor>

namespace mirel::theme {

inline const QColor pageBackground{0x20, 0x1E, 0x2E};   // the pages' dark colour
inline const QColor barBackground{0x1A, 0x18, 0x25};    // the tab bar
inline const QColor tabSelected{0x89, 0x0E, 0x8D};      // selected tab: ring, icon and label
inline const QColor tabUnselected{255, 255, 255, 61};   // white at 24 %
inline const QColor primary{0x67, 0x3A, 0xB7};          // deep purple swatch
inline const QColor accent{0x70, 0x41, 0xC8};
inline const QColor blue{0x21, 0x96, 0xF3};
inline const QColor grey{0x9E, 0x9E, 0x9E};
inline const QColor dialogBackground{0xFA, 0xFA, 0xFA};

} // namespace mirel::theme
