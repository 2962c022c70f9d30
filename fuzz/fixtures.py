"""The fuzz build's fixtures: the fuzz set of tests/models/, scripted into the model cache the
tests share, and the archive fuzzer's seeds made from it.

    /usr/bin/python3 fuzz/fixtures.py CACHE_ROOT LINK CORPUS_DIR

LINK becomes a symbolic link to the set's folder (whose name changes with the model scripts), so
that the fuzzers find their models at a path fixed when they are built.
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "models"))
sys.path.insert(0, HERE)
import archive_inputs  # noqa: E402
import script_models  # noqa: E402


def point_at(link, folder):
    """Replaces link by one to folder in a single rename, so that a fuzzer never sees it missing."""
    if os.path.isdir(link) and not os.path.islink(link):
        shutil.rmtree(link)  # the folder an older build scripted its fixtures into
    partial = link + ".partial"
    if os.path.lexists(partial):
        os.remove(partial)
    os.symlink(folder, partial)
    os.replace(partial, link)


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: fixtures.py CACHE_ROOT LINK CORPUS_DIR")
    cache_root, link, corpus_dir = argv
    folder = script_models.set_folder(cache_root, "fuzz")
    point_at(link, folder)
    archive_inputs.write_corpus(corpus_dir, folder)


if __name__ == "__main__":
    main(sys.argv[1:])
