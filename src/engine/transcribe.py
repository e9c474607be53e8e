#!/usr/bin/env python3
"""Tellanvoss transcriber: one WAV recording in, one line of JSON out.

Usage: <python> transcribe.py <wav>

Transcribes the recording with faster-whisper on the CPU (int8 weights) and
writes exactly one JSON object and a line feed to standard output:

    {"ok": true, "text": "<transcript>", "engine": "whisper-<model>"}
    {"ok": false, "error": "<what failed>", "hint": "<advice, when there is any>"}

A recording under 8000 bytes (a double tap of the hotkey) gives an empty
text with "engine": "none" without loading anything. Exit status: 0 after
a success line, 1 after a failure line or an unexpected error (traceback on
standard error, nothing on standard output), 2 for a wrong command line.

Environment:
    TELLANVOSS_MODEL   the speech model's name (default "small.en")
    TELLANVOSS_PROMPT  optional vocabulary hint, given to the recogniser as
                       its initial prompt (unset or empty: none)
"""

import argparse
import json
import os
import sys

MIN_BYTES = 8000
NOT_INSTALLED_HINT = (
    "open Settings and press \"Set up now\" (or run tellanvoss --setup-stt), "
    "or install it into this Python with: python -m pip install faster-whisper"
)
DOWNLOAD_HINT = "first run needs internet once to download the model"


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def fail(error, hint=""):
    record = {"ok": False, "error": error}
    if hint:
        record["hint"] = hint
    emit(record)
    return 1


def keep_segment(segment):
    # High chance of no speech together with low confidence: noise that the
    # voice filter let through.
    return not (segment.no_speech_prob > 0.6 and segment.avg_logprob < -1.0)


def main():
    model_name = os.environ.get("TELLANVOSS_MODEL", "small.en")
    prompt = os.environ.get("TELLANVOSS_PROMPT") or None

    parser = argparse.ArgumentParser(description="Transcribe one recording for Tellanvoss.")
    parser.add_argument("wav", help="path to the recorded WAV file")
    wav = parser.parse_args().wav

    if not os.path.isfile(wav):
        return fail("no such file: " + wav)
    if os.path.getsize(wav) < MIN_BYTES:
        emit({"ok": True, "text": "", "engine": "none"})
        return 0

    try:
        from faster_whisper import WhisperModel
    except ImportError:
        return fail("faster-whisper is not installed", NOT_INSTALLED_HINT)

    options = {"device": "cpu", "compute_type": "int8", "cpu_threads": 8}
    try:
        # From the local cache only: no network once the model is there.
        model = WhisperModel(model_name, local_files_only=True, **options)
    except Exception:
        try:
            model = WhisperModel(model_name, local_files_only=False, **options)
        except Exception as exc:
            return fail("could not load whisper model %s: %s" % (model_name, exc), DOWNLOAD_HINT)

    segments, _info = model.transcribe(
        wav,
        language="en",
        beam_size=5,
        vad_filter=True,
        vad_parameters={"min_silence_duration_ms": 500},
        condition_on_previous_text=False,
        initial_prompt=prompt,
    )
    text = " ".join(s.text.strip() for s in segments if keep_segment(s)).strip()
    emit({"ok": True, "text": text, "engine": "whisper-" + model_name})
    return 0


if __name__ == "__main__":
    try:
        status = main()
    except BrokenPipeError:
        # The reader went away: end quietly, without a further write.
        os._exit(0)
    sys.exit(status)
