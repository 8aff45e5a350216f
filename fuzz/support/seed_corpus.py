"""Writes a fuzz target's seed inputs, by name, into its checked-in corpus folder.

Each target's make_corpus.py builds its inputs and hands them here, so that every corpus is
written the same way: the folder is created when missing, and a seed of the same name is
replaced.
"""
import pathlib


def write_seeds(corpus: pathlib.Path, inputs: dict) -> None:
    corpus.mkdir(parents=True, exist_ok=True)
    for name, octets in inputs.items():
        (corpus / name).write_bytes(octets)
    print(f"wrote {len(inputs)} inputs to {corpus}")
