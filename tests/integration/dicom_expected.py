#!/usr/bin/python3
"""What the demo viewer should show for a DICOM file, as pydicom reads it.

usage: dicom_expected.py FILE [--frame N] [--window CENTRE WIDTH]

Prints one JSON object:
  fields     patient, study, modality, size ("rows × columns") and
             transfer-syntax ("name (uid)"), as the viewer's field list shows them
  instance   the instance number, or null
  frames     the number of frames
  window     {centre, width}: the frame's first window (an enhanced image's
             per-frame functional group, then its shared one, then the top
             level; the same for the rescale), else the one spanning the
             file's modality values (centre (min + max + 1) / 2,
             width max - min + 1); --window gives another
  grey       the grey levels of frame N (default 0), row by row: modality
             value v = stored * slope + intercept, then the linear window
             y = ((v - (c - 0.5)) / (w - 1) + 0.5) * 255 held to [0, 255],
             inverted for MONOCHROME1
"""

import argparse
import json

import numpy
import pydicom


def first(value):
    if value is None or value == "":
        return None
    if isinstance(value, pydicom.multival.MultiValue):
        return float(value[0]) if len(value) else None
    return float(value)


def frame_parameters(ds, frame):
    """Slope, intercept, window centre and width of one frame: an enhanced
    image's per-frame functional group first, then its shared one, then the
    top level."""
    groups = []
    per_frame = ds.get("PerFrameFunctionalGroupsSequence")
    if per_frame is not None and frame < len(per_frame):
        groups.append(per_frame[frame])
    shared = ds.get("SharedFunctionalGroupsSequence")
    if shared:
        groups.append(shared[0])

    def pick(macro, keywords):
        for group in groups:
            items = group.get(macro)
            if items:
                found = [first(items[0].get(k)) for k in keywords]
                if any(v is not None for v in found):
                    return found
        return [first(ds.get(k)) for k in keywords]

    slope, intercept = pick("PixelValueTransformationSequence", ["RescaleSlope", "RescaleIntercept"])
    centre, width = pick("FrameVOILUTSequence", ["WindowCenter", "WindowWidth"])
    return slope, intercept, centre, width


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--frame", type=int, default=0)
    parser.add_argument("--window", type=float, nargs=2, metavar=("CENTRE", "WIDTH"))
    args = parser.parse_args()

    ds = pydicom.dcmread(args.file)
    uid = ds.file_meta.TransferSyntaxUID
    frames = int(ds.get("NumberOfFrames") or 1)
    out = {
        "fields": {
            "patient": str(ds.get("PatientName", "")),
            "study": str(ds.get("StudyDescription", "")),
            "modality": str(ds.get("Modality", "")),
            "size": f"{ds.Rows} \u00d7 {ds.Columns}",
            "transfer-syntax": f"{uid.name} ({uid})",
        },
        "instance": int(ds.InstanceNumber) if ds.get("InstanceNumber") not in (None, "") else None,
        "frames": frames,
    }
    if not uid.is_compressed:
        stored = ds.pixel_array.astype(numpy.float64)
        if frames == 1:
            stored = stored[numpy.newaxis]
        values = numpy.empty_like(stored)
        windows = []
        for f in range(frames):
            slope, intercept, centre, width = frame_parameters(ds, f)
            values[f] = stored[f] * (1.0 if slope is None else slope) + (0.0 if intercept is None else intercept)
            windows.append((centre, width))
        if args.window:
            centre, width = args.window
        else:
            centre, width = windows[args.frame]
            if centre is None or width is None or width < 1:
                low, high = values.min(), values.max()
                centre, width = (low + high + 1) / 2, high - low + 1
        frame = values[args.frame]
        c, w = centre - 0.5, max(width, 1.0)
        with numpy.errstate(divide="ignore", invalid="ignore"):
            grey = ((frame - c) / (w - 1) + 0.5) * 255 if w > 1 else numpy.zeros_like(frame)
        grey = numpy.where(frame <= c - (w - 1) / 2, 0, numpy.where(frame > c + (w - 1) / 2, 255, grey))
        grey = numpy.clip(numpy.rint(grey), 0, 255)
        if ds.PhotometricInterpretation == "MONOCHROME1":
            grey = 255 - grey
        out["window"] = {"centre": float(centre), "width": float(width)}
        out["grey"] = [int(g) for g in grey.ravel()]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
