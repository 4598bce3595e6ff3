// Lists that keep their current row in sight: one made before it was shown, or made smaller,
// would otherwise leave the chosen row scrolled away.
#pragma once

class QAbstractItemView;

namespace orthavel::qt_lists {

// From now on, whenever the view is shown or resized, and once its current row is set anew,
// the current row is scrolled into sight.
void keep_current_in_sight(QAbstractItemView* view);

} // namespace orthavel::qt_lists
