"""Download, safe unpacking and flattening of the backtest benchmark data package."""

import os
import shutil as shutil
import zipfile as zipfile
from pathlib import Path as Path
from typing import TYPE_CHECKING as TYPE_CHECKING
from typing import Any, Protocol, type_check_only

import httpx as httpx
from tqdm import tqdm as tqdm

from kelvora._http import API_PREFIX as API_PREFIX
from kelvora.exceptions import NetworkError as NetworkError
from kelvora.exceptions import ZelvikError as ZelvikError
from kelvora.logger import logger as logger

# Imported for the annotations only: the module itself has no HttpClient to import.
from kelvora._http import HttpClient

# Any object with the client's get method will do; the protocol exists for type checkers only.
@type_check_only
class _AddressClient(Protocol):
    def get(self, path: str, /) -> Any: ...

_BENCHMARK_DATA_PATH: str
_CONTENT_TYPE_ZIP: str
_DOWNLOAD_TIMEOUT: httpx.Timeout
_DOWNLOAD_CHUNK_SIZE: int
_TEMP_DIR_NAME: str
_PART_FILE_NAME: str

def download_benchmark_package(http: HttpClient | _AddressClient, store_dir: str | os.PathLike[str]) -> Path: ...
def _stream_download(url: str, dest: Path) -> None: ...
def _extract_zip(archive: str | os.PathLike[str], store_dir: Path) -> None: ...
def flatten_single_subdir(store_dir: Path) -> None: ...
