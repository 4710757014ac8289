#!/usr/bin/python3
"""Writes a small enhanced multi-frame MR image whose rescale and window
differ per frame, with the top level holding other values that an enhanced
image's reader must not use. No Debian package ships such a file.

usage: enhanced_sample.py OUT

  frame 1: its own rescale and window
  frame 2: its own window, the shared rescale
  frame 3: the shared rescale and window
"""

import sys

import numpy
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

ENHANCED_MR = "1.2.840.10008.5.1.4.1.1.4.1"


def group(rescale=None, window=None):
    item = Dataset()
    if rescale:
        transform = Dataset()
        transform.RescaleSlope, transform.RescaleIntercept = rescale
        transform.RescaleType = "US"
        item.PixelValueTransformationSequence = Sequence([transform])
    if window:
        voi = Dataset()
        voi.WindowCenter, voi.WindowWidth = window
        item.FrameVOILUTSequence = Sequence([voi])
    return item


def main():
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ENHANCED_MR
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = ENHANCED_MR
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "MR"
    ds.PatientName = "Enhanced^Sample"
    ds.SeriesInstanceUID = generate_uid()
    ds.SeriesDescription = "per-frame values"
    ds.InstanceNumber = 1
    ds.Rows, ds.Columns = 4, 5
    ds.NumberOfFrames = 3
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
    # Not for enhanced images: a reader that takes these draws every frame wrong.
    ds.RescaleSlope, ds.RescaleIntercept = 1, 5000
    ds.WindowCenter, ds.WindowWidth = 9000, 10
    ds.SharedFunctionalGroupsSequence = Sequence([group(rescale=(2, -100), window=(300, 600))])
    ds.PerFrameFunctionalGroupsSequence = Sequence([
        group(rescale=(1, 1000), window=(1100, 400)),
        group(window=(200, 400)),
        group(),
    ])
    pixels = (numpy.arange(3 * 4 * 5, dtype=numpy.int16).reshape(3, 4, 5) * 7 - 60)
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(sys.argv[1], write_like_original=False)


if __name__ == "__main__":
    main()
