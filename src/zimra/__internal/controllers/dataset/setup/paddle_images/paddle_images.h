/* The image work of the PaddleOCR conversion, in a library of its own that
 * the dataset setup module loads on its first PaddleOCR conversion: OpenCV
 * and the PNG decoder are loaded with the feature that needs them, not with
 * every import of the module. A C interface, so that nothing but these
 * symbols has to match between the two. */
#ifndef ZIMRA_PADDLE_IMAGES_H
#define ZIMRA_PADDLE_IMAGES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the interface below changes. */
#define ZIMRA_PADDLE_IMAGES_VERSION 4

typedef struct zimra_paddle_image zimra_paddle_image;

int zimra_paddle_images_version(void);

/* Keeps OpenCV's own parallel loops to one thread: the caller spreads the
 * images over its threads already. */
void zimra_paddle_images_one_thread(void);

/* Whether crops can be encoded for the extension (".png"). */
int zimra_paddle_images_can_write(const char *extension);

/* Why zimra_paddle_images_decode gave no image. */
#define ZIMRA_PADDLE_IMAGES_UNDECODED 0 /* no decoder took it */
#define ZIMRA_PADDLE_IMAGES_UNREAD 1 /* the file could not be read */
/* A file of the kind named that its decoder refuses, finds corrupt or finds
 * cut short. */
#define ZIMRA_PADDLE_IMAGES_DAMAGED_PNG 2
#define ZIMRA_PADDLE_IMAGES_DAMAGED_JPEG 3
#define ZIMRA_PADDLE_IMAGES_DAMAGED_BMP 4
#define ZIMRA_PADDLE_IMAGES_DAMAGED_PBM 5
#define ZIMRA_PADDLE_IMAGES_DAMAGED_PGM 6
#define ZIMRA_PADDLE_IMAGES_DAMAGED_PPM 7
#define ZIMRA_PADDLE_IMAGES_DAMAGED_PFM 8

/* The kind ("JPEG") that a damaged fault names, or NULL for other faults. */
static inline const char *zimra_paddle_images_damaged_kind(int fault) {
    static const char *const kinds[] = {"PNG", "JPEG", "BMP", "PBM", "PGM", "PPM", "PFM"};
    int at = fault - ZIMRA_PADDLE_IMAGES_DAMAGED_PNG;
    return at >= 0 && at < (int)(sizeof kinds / sizeof kinds[0]) ? kinds[at] : NULL;
}

/* The image at `path` as OpenCV's imread(IMREAD_COLOR) gives it, or NULL
 * with the reason in `*fault` when it can't be read or decoded. Nothing is
 * printed: the caller tells of the image in its own words. */
zimra_paddle_image *zimra_paddle_images_decode(const char *path, int *fault);

int zimra_paddle_images_columns(const zimra_paddle_image *image);
int zimra_paddle_images_rows(const zimra_paddle_image *image);

/* Encodes the rows [top, bottom) and columns [left, right) of `image` to
 * `path`. Returns 1 when written; otherwise 0 with OpenCV's reason, if any,
 * in `reason` (cut to `reason_size`, always ended). */
int zimra_paddle_images_write_crop(const zimra_paddle_image *image, int left, int top, int right, int bottom,
                                   const char *path, char *reason, size_t reason_size);

/* Encodes the same crop as write_crop for the extension, into memory: the
 * caller writes the file itself and learns why a write fails. Returns 1 with
 * the bytes in `*data` (release them with free_bytes) and their count in
 * `*size`; 0 when the crop cannot be encoded in memory (write_crop then
 * decides), with OpenCV's reason, if any, in `reason`. */
int zimra_paddle_images_encode_crop(const zimra_paddle_image *image, int left, int top, int right, int bottom,
                                    const char *extension, unsigned char **data, size_t *size, char *reason,
                                    size_t reason_size);
void zimra_paddle_images_free_bytes(unsigned char *data);

void zimra_paddle_images_free(zimra_paddle_image *image);

#ifdef __cplusplus
}
#endif

#endif
