/*
 * Keeps a Tk photo image alive by name and copies pixel memory into it. The handle holds only that
 * name and a weak reference to the interpreter's state, so it can outlive the interpreter. Both
 * pixel formats go through put(), which finds the image by name on every call and makes all its
 * checks before touching the old picture.
 */
#include "platform/tk/photo.h"

#include <tk.h>

#include <limits>
#include <utility>

#include "platform/tk/interpreter_state.h"

namespace ky::tk {

Photo Photo::create(Interpreter& interp) {
    if (!interp.state()) throw Error("Tk was called after its interpreter had ended.");
    // Checked before make_name(), which advances a counter that belongs to the owner thread.
    interp.state()->check_usable();
    const std::string name = interp.state()->make_name("photo");
    interp.call({"image", "create", "photo", name});
    return Photo(interp.state(), name);
}

Photo& Photo::operator=(Photo&& other) noexcept {
    if (this != &other) {
        // The image held so far goes first, since its name is about to be overwritten. The
        // moved-from handle keeps an empty state_, so its own release deletes nothing.
        release();
        state_ = std::move(other.state_);
        name_ = std::move(other.name_);
    }
    return *this;
}

void Photo::put_rgb(int width, int height, std::span<const std::uint8_t> pixels) { put(width, height, 3, pixels); }

void Photo::put_rgba(int width, int height, std::span<const std::uint8_t> pixels) { put(width, height, 4, pixels); }

void Photo::put(int width, int height, int pixel_size, std::span<const std::uint8_t> pixels) {
    const std::shared_ptr<InterpreterState> state = usable_state(state_);
    // Dividing tests that width * height * pixel_size fits an int without overflowing on the way.
    // With four bytes a pixel and height 30000 the limit is 17895, so width 17896 is refused.
    if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() / pixel_size / height)
        throw Error("A picture of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels cannot be shown.");
    const std::size_t expected = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                 static_cast<std::size_t>(pixel_size);
    if (pixels.size() != expected)
        throw Error("A picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels needs " +
                    std::to_string(expected) + " bytes, not " + std::to_string(pixels.size()) + ".");
    Tk_PhotoHandle handle = Tk_FindPhoto(state->interp, name_.c_str());
    if (!handle) throw TclError("The photo image " + name_ + " no longer exists.");

    Tk_PhotoImageBlock block{};
    // Tk only reads the block; its interface is not const-qualified.
    block.pixelPtr = const_cast<unsigned char*>(pixels.data());
    block.width = width;
    block.height = height;
    block.pixelSize = pixel_size;
    block.pitch = width * pixel_size;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    // For three-byte pixels the alpha offset lies outside the pixel, which Tk reads as opaque.
    block.offset[3] = pixel_size == 4 ? 3 : pixel_size;

    // Tk_PhotoPutBlock can enlarge an image but not shrink it, so the size is set explicitly: 50 x
    // 50 after 200 x 100 really becomes 50 x 50. If a step from here on fails, the old picture is
    // already gone.
    Tk_PhotoBlank(handle);
    if (Tk_PhotoSetSize(state->interp, handle, width, height) != TCL_OK ||
        Tk_PhotoPutBlock(state->interp, handle, &block, 0, 0, width, height, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
        throw TclError("The photo image " + name_ + " could not take the picture: " +
                       Tcl_GetStringResult(state->interp));
}

void Photo::release() noexcept {
    // Emptying state_ and name_ makes a second release, such as the destructor's after an explicit
    // one, do nothing.
    std::weak_ptr<InterpreterState> weak = std::exchange(state_, {});
    if (name_.empty()) return;
    if (const std::shared_ptr<InterpreterState> state = state_for_release(weak, "photo image")) {
        // An image a script already deleted makes this fail, and then nothing is left to free.
        try {
            state->call_ignoring_errors({"image", "delete", name_});
        } catch (...) {
            // Only making the words can fail (out of memory); the image is left to the interpreter.
        }
    }
    name_.clear();
}

}  // namespace ky::tk
