"""Ends the Wine server of the run's prefix once the last test that used it
is done."""

import os

import wine_support

if __name__ == "__main__":
    if os.path.isdir(wine_support.shared_prefix()):
        wine_support.stop_wineserver(wine_support.shared_prefix())
