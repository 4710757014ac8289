"""Writes a stack of uncompressed 16-bit CT slices for the viewer benchmark.

usage: make_stack.py FOLDER COUNT [ROWS COLUMNS]

FOLDER/slice-001.dcm ... one file per slice, Explicit VR Little Endian,
12 of 16 bits stored, instance numbers 1..COUNT in the files' name order.
Each slice is a shifted copy of one pattern, so no two are the same.
"""
import array
import os
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import CTImageStorage, ExplicitVRLittleEndian, generate_uid


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    columns = int(sys.argv[4]) if len(sys.argv) > 4 else 512
    os.makedirs(folder, exist_ok=True)
    pattern = array.array("H", ((x * 7 + y * 3 + (x * y) % 97) % 4096 for y in range(rows) for x in range(columns)))
    if sys.byteorder != "little":
        pattern.byteswap()
    pattern = pattern.tobytes()
    study, series = generate_uid(), generate_uid()
    for instance in range(1, count + 1):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = CTImageStorage
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.preamble = b"\0" * 128
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.SOPClassUID, ds.SOPInstanceUID = CTImageStorage, meta.MediaStorageSOPInstanceUID
        ds.StudyInstanceUID, ds.SeriesInstanceUID = study, series
        ds.PatientName, ds.StudyDescription, ds.Modality = "BENCH^Viewer", "Viewer benchmark", "CT"
        ds.InstanceNumber = instance
        ds.Rows, ds.Columns = rows, columns
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
        ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
        ds.WindowCenter, ds.WindowWidth = 40, 400
        shift = (instance * 2 * columns) % len(pattern)
        ds.PixelData = pattern[shift:] + pattern[:shift]
        ds.save_as(os.path.join(folder, "slice-%03d.dcm" % instance), write_like_original=False)


if __name__ == "__main__":
    main()
