#pragma once
// The size a picture is reduced to, as pure arithmetic, so that every decoder and every caller
// agrees on it to the pixel.

namespace ky::imaging {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The size of a w x h picture reduced to fit in box_w x box_h with its aspect kept. A picture
// that already fits keeps its size (nothing is enlarged). Otherwise the limiting side becomes the
// box's and the other side the floor or the ceiling of the exact value, whichever keeps the
// aspect nearer the original (the floor on a tie), at least 1. Pass the full-size upright size.
Size fit_within(int w, int h, int box_w, int box_h);

// Each side times `ratio`, rounded half to even, at least 1.
Size scale_size(int w, int h, double ratio);

}  // namespace ky::imaging
