#pragma once
// File dialogs of the desktop window: GTK's native file chooser (the desktop portal where one
// runs), shown from the GTK main thread without an owner window.

#include "wirebench/desktop/file_dialog.hpp"

namespace wb::desktop {

class GtkFileDialogs final : public FileDialogProvider {
public:
    void show(DialogRequest request, std::function<void(DialogAnswer)> done) override;
};

// A glob that matches the extension in any letter case, as the file-type lists of other
// platforms do: "TavSln" -> "*.[tT][aA][vV][sS][lL][nN]".
std::string case_free_pattern(std::string_view extension);

}  // namespace wb::desktop
