"""Small video files for the object-detection tests."""
import cv2
import numpy

WIDTH, HEIGHT, FRAMES = 32, 24, 8


def write_video(path, frames=FRAMES):
    """A small MJPG .avi whose frame i is a flat grey of level 20 * i % 240."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, (WIDTH, HEIGHT))
    for i in range(frames):
        writer.write(numpy.full((HEIGHT, WIDTH, 3), 20 * i % 240, numpy.uint8))
    writer.release()
    return str(path)
