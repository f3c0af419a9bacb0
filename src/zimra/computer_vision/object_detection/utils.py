"""Media handed to object-detection algorithms, and drawing their answers.

A frame's detections are a list of mappings, each with "class",
"confidence" and "box", the box being [x1, y1, x2, y2] in pixels of the
frame (right and bottom edges excluded).
"""
import functools
import os
import queue
import threading
import uuid

import cv2
import numpy

from zimra.__internal.utils.regions import box_of, crop  # noqa: F401
from zimra.computer_vision.exceptions import ImageReadError, VideoReadError

from zimra.computer_vision.object_detection.loggers import ObjectDetectionLogger, OCRLogger  # noqa: F401

COLOR = (0, 200, 255)


class Image:
    """An image file that the algorithm server reads by its path."""

    def __init__(self, path):
        self.path = path


class URLImage:
    """An image at a URL. Handed to an algorithm as it is, the algorithm
    server downloads it itself: `path` is the URL. `download` fetches it into
    this machine's temporary folder instead; `path` then names that file,
    which algorithm containers see at the same path. `load` reads the file
    into `image` (a colour array) for algorithms running in this process, and
    `delete` removes the file."""

    def __init__(self, url):
        self.url = url
        self.path = url
        self.image = None
        self.__file = None

    async def download(self, retry=False):
        from zimra.__internal.data import config as data_config
        from zimra.__internal.utils import http

        self.delete()
        folder = data_config.tmp_folder_path
        os.makedirs(folder, exist_ok=True)
        # A name of our own: nothing in the URL decides where the file goes.
        self.__file = os.path.join(folder, "image-" + uuid.uuid4().hex)
        await http.download_file_from_url(self.url, self.__file, retry=retry, with_progress_bar=False,
                                          resume=False)
        self.path = self.__file

    async def load(self):
        if self.__file is None:
            raise ImageReadError("the image at " + str(self.url) + " is not downloaded")
        # Decoding a large photograph takes longer than the loop may wait.
        from zimra.__internal.utils import system

        image = await system._in_worker_thread(functools.partial(cv2.imread, self.__file))
        if image is None:
            raise ImageReadError("the file downloaded from " + str(self.url) + " is not an image")
        self.image = image

    def delete(self):
        file, self.__file = self.__file, None
        self.image = None
        self.path = self.url
        if file is not None:
            try:
                os.remove(file)
            except FileNotFoundError:
                pass


def draw_on(frame, detections, alpha):
    """Draws each box filled at opacity `alpha`, outlined, with its label."""
    overlay = frame.copy()
    boxes = [box_of(d, frame.shape) for d in detections]
    for x1, y1, x2, y2 in boxes:
        cv2.rectangle(overlay, (x1, y1), (x2 - 1, y2 - 1), COLOR, thickness=-1)
    cv2.addWeighted(overlay, alpha, frame, 1 - alpha, 0, dst=frame)
    for (x1, y1, x2, y2), detection in zip(boxes, detections):
        cv2.rectangle(frame, (x1, y1), (x2 - 1, y2 - 1), COLOR, thickness=2)
        label = str(detection.get("class", ""))
        if "confidence" in detection:
            label += " {:.2f}".format(float(detection["confidence"]))
        cv2.putText(frame, label, (x1, max(y1 - 4, 10)), cv2.FONT_HERSHEY_SIMPLEX, 0.4, COLOR, 1)
    return frame


class Video:
    """A video file, read frame by frame in step with the detections the
    algorithm server sends for it.

    Streamed detection calls `process` once per frame. Detection to a file
    calls `start`, then `draw` per frame from the Socket.IO thread; a drawing
    thread reads, draws and writes the frames in order, and `close` (all
    queued frames written) or `abort` (stop now) ends it. Either way the
    output is a complete, readable file of the frames written so far.
    """

    def __init__(self, path):
        self.path = path
        capture = cv2.VideoCapture(path)
        try:
            if not capture.isOpened():
                raise VideoReadError("couldn't open video " + str(path))
            self.frames_count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
            self.fps = capture.get(cv2.CAP_PROP_FPS) or 25.0
            self.width = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH))
            self.height = int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
        finally:
            capture.release()
        self.__capture = None
        self.__frames = queue.Queue()
        self.__aborted = threading.Event()
        from zimra.__internal.utils import system

        # Not started until `start`: is_alive() is false before then.
        self.drawing_thread = system._python_thread(self.__draw_frames, daemon=True)

    def __next_frame(self):
        if self.__capture is None:
            self.__capture = cv2.VideoCapture(self.path)
        ok, frame = self.__capture.read()
        if not ok:
            raise VideoReadError("couldn't read the next frame of " + str(self.path))
        return frame

    def process(self, detections, alpha, draw_detections):
        """The next frame and its detections, drawn on it when asked."""
        frame = self.__next_frame()
        if draw_detections:
            frame = draw_on(frame, detections, alpha)
        return frame, detections

    def start(self, field_name, subfield_name, algorithm_name, output, show_progress, alpha):
        self.__output = output
        self.__alpha = alpha
        self.__show_progress = show_progress
        self.__writer = cv2.VideoWriter(output, cv2.VideoWriter_fourcc(*"MJPG"), self.fps,
                                        (self.width, self.height))
        if not self.__writer.isOpened():
            raise VideoReadError("couldn't open " + str(output) + " for writing")
        self.drawing_thread.start()

    def draw(self, detections):
        self.__frames.put(detections)

    def close(self):
        """Writes every frame already handed to `draw`, then the file ends."""
        self.__frames.put(None)
        self.__join()

    def abort(self):
        """Stops drawing now; the file keeps the frames written so far."""
        self.__aborted.set()
        self.__frames.put(None)
        self.__join()

    def __join(self):
        if self.drawing_thread.is_alive() and self.drawing_thread is not threading.current_thread():
            self.drawing_thread.join()

    def __draw_frames(self):
        progress = None
        if self.__show_progress:
            from tqdm import tqdm
            progress = tqdm(total=self.frames_count, desc=str(self.path), unit="frame")
        try:
            while not self.__aborted.is_set():
                detections = self.__frames.get()
                if detections is None or self.__aborted.is_set():
                    break
                try:
                    frame = self.__next_frame()
                except VideoReadError:
                    break
                self.__writer.write(draw_on(frame, detections, self.__alpha))
                if progress is not None:
                    progress.update(1)
        finally:
            self.__writer.release()
            if self.__capture is not None:
                self.__capture.release()
            if progress is not None:
                progress.close()

