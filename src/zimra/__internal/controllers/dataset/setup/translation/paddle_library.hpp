// The PaddleOCR layout's image library (paddle_images/): OpenCV, libpng and
// libdeflate behind a C interface, loaded on the first conversion from
// beside this module, so that importing the module does not load them.
#pragma once

#include "paddle_images/paddle_images.h"

namespace zimra_dataset_setup {

// The image library's functions, once loaded.
struct PaddleImages {
    decltype(&zimra_paddle_images_one_thread) one_thread;
    decltype(&zimra_paddle_images_can_write) can_write;
    decltype(&zimra_paddle_images_decode) decode;
    decltype(&zimra_paddle_images_columns) columns;
    decltype(&zimra_paddle_images_rows) rows;
    decltype(&zimra_paddle_images_write_crop) write_crop;
    decltype(&zimra_paddle_images_encode_crop) encode_crop;
    decltype(&zimra_paddle_images_free_bytes) free_bytes;
    decltype(&zimra_paddle_images_free) free;
};

// The library's functions, the library loaded on the first call; raises
// ImportError when it can't be. Takes a while the first time (OpenCV):
// called off the event loop, by one thread at a time.
const PaddleImages &paddle_images();

} // namespace zimra_dataset_setup
