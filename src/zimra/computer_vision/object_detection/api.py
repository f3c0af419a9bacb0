"""Base of object-detection algorithms."""
from zimra.computer_vision.api import ComputerVisionAPI


class ObjectDetectionAPI(ComputerVisionAPI):
    def __init__(self, name, version="default"):
        super().__init__(name, version=version)
        self.subfield_name = "object_detection"
