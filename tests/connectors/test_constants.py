from zimra.__internal.connectors import constants

# Every name that the agent, the sessions and the dataset work read.
NAMES = """
START STOP DOWNLOAD_IMAGE DETECT_IMAGE
TRAINING_SESSION INFERENCE_SESSION NOTIFICATION
OBJECT_DETECTION OCR
STATUS CONFLICT DOWNLOAD_PROGRESS METRICS_UPDATE RESPONSE OUT_OF_MEMORY
SUCCESS WARNING ERROR
READY ANOTHER_SESSION_RUNNING
LOADING_ALGORITHM ALGORITHM_LOADED LOADING_WEIGHTS WEIGHTS_LOADED
SENDING_ALGORITHM_TO_CPU SENDING_ALGORITHM_TO_GPU ALGORITHM_SENT_TO_CPU ALGORITHM_SENT_TO_GPU
QUEUED IMAGE_DOWNLOADED ENDED
IMAGE_DETECTED
PULLING_DATASET DATASET_PULLED TRANSLATING_DATASET DATASET_TRANSLATED
""".split()


def test_every_protocol_name_is_a_distinct_text():
    values = [getattr(constants, name) for name in NAMES]
    assert all(isinstance(value, str) and value for value in values)
    # Incoming commands, namespaces and subfields are told apart by equality.
    assert len(set(values)) == len(values)
