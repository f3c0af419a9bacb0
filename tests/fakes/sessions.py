"""Session classes for testing the machine agent without any session work.

A `SessionKit` makes the three classes the agent's table names. Each
session keeps its twelve constructor arguments and what the agent asks of
it, and follows the kit's `plan` when started:

    "start"  reports that it started (the started callback)
    "fail"   reports an error to the START's channel and stays starting,
             as sessions do when their preparation fails
    "stay"   stays starting until `release()` is called, then starts

Stopping awaits the stopped callback, as the session contract asks. The
inference class answers `execute`; the training classes have none.
"""
import asyncio

from zimra.__internal.connectors import constants

FIELDS = (
    "project_id", "key", "run_until_complete", "create_task", "session_started_callback",
    "session_stopped_callback", "session_send_status", "session_send_download_progress",
    "session_send_metrics_update", "session_send_response", "send_error", "session_args",
)


class FakeSession:
    kit = None
    subfield = namespace = None

    def __init__(self, *arguments):
        if self.kit.construction_error is not None:
            raise self.kit.construction_error
        assert len(arguments) == 12
        self.arguments = arguments
        for name, value in zip(FIELDS, arguments):
            setattr(self, name, value)
        self.plan = self.kit.plan
        self.status = None
        self.calls = []
        self._released = None
        self.kit.built.append(self)

    async def connected(self):
        self.calls.append(("connected",))
        self.kit.connected_log.append(self)

    async def start(self, channel_name=""):
        self.calls.append(("start", channel_name))
        if self.plan == "fail":
            await self.send_error("algorithm not found", channel_name)
            return
        if self.plan == "stay":
            self._released = asyncio.get_running_loop().create_future()
            await self._released
        await self.session_started_callback(self.subfield, self.namespace, channel_name=channel_name)

    def release(self):
        self._released.set_result(None)

    async def stop(self, channel_name=""):
        self.calls.append(("stop", channel_name))
        await self.session_stopped_callback(self.subfield, self.namespace, channel_name)

    async def send_status(self, status, channel_name=""):
        self.status = status
        await self.session_send_status(self.subfield, self.namespace, f"PREFIX_{status}",
                                       channel_name=channel_name)

    @property
    def call_names(self):
        return [call[0] for call in self.calls]


class SessionKit:
    def __init__(self):
        self.plan = "start"
        self.construction_error = None
        self.built = []
        self.connected_log = []  # sessions in the order their connected() ran
        kit = self

        class Inference(FakeSession):
            subfield, namespace = constants.OBJECT_DETECTION, constants.INFERENCE_SESSION

            async def execute(self, command, args, channel_name):
                self.calls.append(("execute", command, args, channel_name))

        class ObjectDetectionTraining(FakeSession):
            subfield, namespace = constants.OBJECT_DETECTION, constants.TRAINING_SESSION

        class OCRTraining(FakeSession):
            subfield, namespace = constants.OCR, constants.TRAINING_SESSION

        for cls in (Inference, ObjectDetectionTraining, OCRTraining):
            cls.kit = kit
        self.classes = {
            "ObjectDetectionInferenceSession": Inference,
            "ObjectDetectionTrainingSession": ObjectDetectionTraining,
            "OCRTrainingSession": OCRTraining,
        }

    @property
    def last(self):
        return self.built[-1]
