#pragma once
// The classic window's photo preview services in the program: the preview loader and the preview
// window of lightbox behind the window's PhotoLoading and PreviewWindow seams.

#include "classic/classic_services.h"

namespace ky::classic {

// A LightboxLoader whose results go to the callback on its thread "library-light-box".
PhotoLoaderFactory lightbox_photo_loader();

// A LightboxWindow transient for the request's parent.
PreviewWindowFactory lightbox_preview_window();

}  // namespace ky::classic
