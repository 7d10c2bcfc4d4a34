#pragma once
// A Tk photo image under a generated name, filled from our own pixel rows through Tk's C
// interface (Tk_FindPhoto, Tk_PhotoPutBlock), never through image data encoded as text.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/tk/interpreter.h"

namespace ky::tk {

// Owns one photo image: releasing the handle deletes the image. Widgets, canvas items and styles
// that show it keep showing it only while the handle lives, so its owner keeps it that long. Use
// on the interpreter's thread; every call but release throws Error from another thread or once
// the interpreter has ended.
class Photo {
public:
    // An empty photo image.
    static Photo create(Interpreter& interp);

    Photo(Photo&& other) noexcept = default;
    Photo& operator=(Photo&& other) noexcept;
    ~Photo() { release(); }

    // The image's name, to give to a widget's -image option or a style element.
    const std::string& name() const noexcept { return name_; }

    // Replaces the picture with `width` x `height` pixels given row after row without padding:
    // three bytes a pixel (red, green, blue; opaque) or four (red, green, blue, alpha). Throws
    // Error when the bytes do not match the size, TclError when Tk cannot take the picture.
    void put_rgb(int width, int height, std::span<const std::uint8_t> pixels);
    void put_rgba(int width, int height, std::span<const std::uint8_t> pixels);

    // Deletes the image now; afterwards the handle is empty. Does nothing once the interpreter has
    // ended.
    void release() noexcept;

private:
    Photo(std::weak_ptr<InterpreterState> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}
    void put(int width, int height, int pixel_size, std::span<const std::uint8_t> pixels);

    std::weak_ptr<InterpreterState> state_;
    std::string name_;
};

}  // namespace ky::tk
