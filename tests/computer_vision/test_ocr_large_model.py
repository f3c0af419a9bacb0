"""The large reader on a real TrOCR-architecture model: a tiny, randomly
initialised one saved under the hub identifier in a local folder, so that
transformers loads it from disk with the hub switched off."""

import os

# No test may reach a model hub.
os.environ["HF_HUB_OFFLINE"] = "1"

import numpy as np
import pytest
import torch

from zimra.computer_vision import ocr

LETTERS = "abcdefghijklmnopqrstuvwxyz"


def save_tiny_trocr(folder):
    from transformers import (
        RobertaTokenizer,
        TrOCRConfig,
        TrOCRProcessor,
        ViTConfig,
        ViTImageProcessor,
        VisionEncoderDecoderConfig,
        VisionEncoderDecoderModel,
    )

    vocab = {"<s>": 0, "<pad>": 1, "</s>": 2, "<unk>": 3}
    vocab.update({letter: 4 + i for i, letter in enumerate(LETTERS)})
    tokenizer = RobertaTokenizer(vocab=vocab, merges=[])
    special = [i for i in range(len(tokenizer)) if i not in vocab.values()] + [0, 1, 2, 3]
    processor = TrOCRProcessor(
        image_processor=ViTImageProcessor(size={"height": 32, "width": 32}), tokenizer=tokenizer
    )
    encoder = ViTConfig(hidden_size=32, num_hidden_layers=1, num_attention_heads=2,
                        intermediate_size=37, image_size=32, patch_size=16)
    decoder = TrOCRConfig(vocab_size=len(tokenizer), d_model=32, decoder_layers=1,
                          decoder_attention_heads=2, decoder_ffn_dim=37,
                          max_position_embeddings=64, pad_token_id=1, bos_token_id=0,
                          eos_token_id=2, decoder_start_token_id=0)
    config = VisionEncoderDecoderConfig.from_encoder_decoder_configs(encoder, decoder)
    config.decoder_start_token_id, config.pad_token_id, config.eos_token_id = 0, 1, 2
    torch.manual_seed(0)
    model = VisionEncoderDecoderModel(config=config)
    # Five letters per image: special tokens are never generated, so the
    # decoded text is never empty.
    model.generation_config.max_length = 6
    model.generation_config.suppress_tokens = special
    processor.save_pretrained(str(folder))
    model.save_pretrained(str(folder))


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    root = tmp_path_factory.mktemp("hub")
    for identifier in ["microsoft/trocr-small-printed", "microsoft/trocr-large-str"]:
        save_tiny_trocr(root / identifier)
    return root


@pytest.fixture
def in_hub(hub, monkeypatch):
    from transformers.utils import logging

    monkeypatch.chdir(hub)
    level = logging.get_verbosity()
    yield hub
    logging.set_verbosity(level)


def page(seed):
    return np.random.default_rng(seed).integers(0, 256, size=(40, 90, 3), dtype=np.uint8)


def reference_read(folder, image):
    from transformers import TrOCRProcessor, VisionEncoderDecoderModel

    processor = TrOCRProcessor.from_pretrained(str(folder))
    model = VisionEncoderDecoderModel.from_pretrained(str(folder))
    ids = model.generate(processor(images=image, return_tensors="pt").pixel_values)
    return processor.batch_decode(ids, skip_special_tokens=True)[0]


@pytest.mark.parametrize(
    "args, identifier",
    [((), "microsoft/trocr-small-printed"), (("str", "best"), "microsoft/trocr-large-str")],
)
def test_large_reads_with_the_model_saved_under_its_identifier(in_hub, args, identifier):
    from transformers.utils import logging

    reader = ocr.Large(*args)
    assert logging.get_verbosity() == logging.CRITICAL
    assert reader.device == torch.device("cpu")
    assert reader.model.name_or_path == identifier
    for seed in range(3):
        text = reader.read(page(seed))
        assert isinstance(text, str) and text and set(text) <= set(LETTERS)
        assert text == reference_read(in_hub / identifier, page(seed))


def test_large_annotates_detections_through_the_real_model(in_hub):
    reader = ocr.Large()
    image = np.concatenate([page(1), page(2)], axis=1)
    detections = [
        {"class": "line", "x": 0, "y": 0, "width": 90, "height": 40},
        {"class": "line", "x": 90, "y": 0, "width": 90, "height": 40},
    ]
    assert reader.read(image, detections) is detections
    assert [d["text"] for d in detections] == [reader.read(page(1)), reader.read(page(2))]


def test_a_model_missing_from_disk_fails_offline(in_hub):
    with pytest.raises(OSError):
        ocr.Large("handwritten", "medium")
