#!/usr/bin/env python3
"""Writes unicode_tables.cpp: the White_Space property, dashes, printability and simple case
folding.

Run by hand when the Unicode version changes, from any folder:

    python3 internal/text/gen_unicode_tables.py [UCD_DIR]

UCD_DIR defaults to /usr/share/unicode (Debian's unicode-data package) and must hold
UnicodeData.txt, PropList.txt and CaseFolding.txt. The output replaces unicode_tables.cpp beside
this script.

Dashes are the general category Pd plus U+2212 MINUS SIGN (Sm). Printable means the general
categories L*, M*, N*, P*, S* plus U+0020. Simple case folding is CaseFolding.txt with the statuses
C and S.
"""

import os
import re
import sys

MAX_RUNE = 0x10FFFF


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def unicode_version(path):
    with open(path, encoding="utf-8") as f:
        m = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "unknown"


def general_categories(ucd):
    """Maps every listed code point to its general category (unlisted ones are Cn)."""
    cats = {}
    first = None
    for fields in read_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp, name, gc = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            first = (cp, gc)
            continue
        if name.endswith(", Last>"):
            assert first is not None and first[1] == gc, name
            for c in range(first[0], cp + 1):
                cats[c] = gc
            first = None
            continue
        cats[cp] = gc
    assert first is None
    return cats


def white_space(ucd):
    cps = set()
    for fields in read_lines(os.path.join(ucd, "PropList.txt")):
        if fields[1] != "White_Space":
            continue
        lo, _, hi = fields[0].partition("..")
        for c in range(int(lo, 16), int(hi or lo, 16) + 1):
            cps.add(c)
    return cps


def simple_folding(ucd):
    fold = {}
    for fields in read_lines(os.path.join(ucd, "CaseFolding.txt")):
        code, status, mapping = fields[0], fields[1], fields[2]
        if status not in ("C", "S"):
            continue
        to = mapping.split()
        assert len(to) == 1, fields
        frm = int(code, 16)
        assert frm not in fold, fields
        fold[frm] = int(to[0], 16)
    return fold


def ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def fold_runs(fold):
    """Groups the sorted (from, to) pairs into runs [lo, hi, delta, stride]: every code point
    lo, lo+stride, ..., hi maps to itself plus delta; the ones in between (stride 2) do not fold."""
    runs = []
    for frm in sorted(fold):
        delta = fold[frm] - frm
        if runs:
            run = runs[-1]
            if run[2] == delta:
                if run[0] == run[1] and frm - run[1] in (1, 2):
                    run[1], run[3] = frm, frm - run[1]
                    continue
                if frm - run[1] == run[3]:
                    run[1] = frm
                    continue
        runs.append([frm, frm, delta, 1])
    return runs


def check_runs(runs, fold):
    got = {}
    for lo, hi, delta, stride in runs:
        for c in range(lo, hi + 1, stride):
            got[c] = c + delta
    assert got == fold
    for a, b in zip(runs, runs[1:]):
        assert a[1] < b[0]


def emit_ranges(out, ctype, name, rs, width):
    out.append(f"constexpr {ctype} {name}[][2] = {{")
    row = []
    for lo, hi in rs:
        row.append(f"{{0x{lo:0{width}X}, 0x{hi:0{width}X}}},")
        if len(row) == 4:
            out.append("    " + " ".join(row))
            row = []
    if row:
        out.append("    " + " ".join(row))
    out.append("};")
    out.append("")


CODE = r"""
template <class T, std::size_t N>
bool inRanges(const T (&table)[N][2], char32_t r) {
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (r < table[mid][0]) {
      hi = mid;
    } else if (r > table[mid][1]) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == 0x20 || (r >= 0x09 && r <= 0x0D);
  return inRanges(kWhiteSpace, r);
}

bool IsDash(char32_t r) {
  if (r < 0x80) return r == '-';
  return inRanges(kDash, r);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0x10000) return inRanges(kPrint16, r);
  return inRanges(kPrint32, r);
}

char32_t simpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  if (r < kFoldFirst || r > kFoldLast) return r;
  std::size_t lo = 0, hi = std::size(kFold);
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const FoldRun& run = kFold[mid];
    if (r < run.lo) {
      hi = mid;
    } else if (r > run.hi) {
      lo = mid + 1;
    } else {
      if ((r - run.lo) % run.stride != 0) return r;
      return static_cast<char32_t>(static_cast<std::int32_t>(r) + run.delta);
    }
  }
  return r;
}

}  // namespace rw::text
"""


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    here = os.path.dirname(os.path.abspath(__file__))
    version = unicode_version(os.path.join(ucd, "CaseFolding.txt"))

    cats = general_categories(ucd)
    printable = {c for c, gc in cats.items() if gc[0] in "LMNPS"} | {0x20}
    space = white_space(ucd)
    dash = {c for c, gc in cats.items() if gc == "Pd"} | {0x2212}
    fold = simple_folding(ucd)
    runs = fold_runs(fold)
    check_runs(runs, fold)

    non_ascii_space = [r for r in ranges(space) if r[0] >= 0x80]
    assert all(c in space for c in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20))
    assert not any(c in space for c in range(0x80) if c not in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20))
    assert [c for c in dash if c < 0x80] == [0x2D]
    assert all(fold.get(c, c) == (c + 0x20 if 0x41 <= c <= 0x5A else c) for c in range(0x80))
    assert all((c in printable) == (0x20 <= c < 0x7F) for c in range(0x80))
    non_ascii_dash = [r for r in ranges(dash) if r[0] >= 0x80]
    non_ascii_runs = [r for r in runs if r[0] >= 0x80]
    assert len(non_ascii_runs) == len(runs) - 1  # the one ASCII run is A-Z
    print_ranges = [r for r in ranges(printable) if r[0] >= 0x80]
    print16 = [r for r in print_ranges if r[1] < 0x10000]
    print32 = [r for r in print_ranges if r[0] >= 0x10000]
    assert len(print16) + len(print32) == len(print_ranges)

    out = [
        "// Code generated by internal/text/gen_unicode_tables.py from the Unicode Character",
        f"// Database {version}; DO NOT EDIT.",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <iterator>",
        "",
        '#include "text/text.h"',
        "",
        "namespace rw::text {",
        "namespace {",
        "",
        "// clang-format off",
        "// Non-ASCII characters with the White_Space property.",
    ]
    emit_ranges(out, "char32_t", "kWhiteSpace", non_ascii_space, 4)
    out.append("// Non-ASCII dashes: the general category Pd and U+2212 MINUS SIGN.")
    emit_ranges(out, "char32_t", "kDash", non_ascii_dash, 4)
    out.append("// Non-ASCII printable characters (general categories L, M, N, P, S) below U+10000.")
    emit_ranges(out, "std::uint16_t", "kPrint16", print16, 4)
    out.append("// Printable characters from U+10000 on.")
    emit_ranges(out, "char32_t", "kPrint32", print32, 5)
    out += [
        "// Simple case folding (statuses C and S) of non-ASCII characters: every lo + k * stride",
        "// up to hi folds to itself plus delta.",
        "struct FoldRun {",
        "  char32_t lo, hi;",
        "  std::int32_t delta;",
        "  std::uint32_t stride;",
        "};",
        "",
        "constexpr FoldRun kFold[] = {",
    ]
    for lo, hi, delta, stride in non_ascii_runs:
        out.append(f"    {{0x{lo:05X}, 0x{hi:05X}, {delta}, {stride}}},")
    out += [
        "};",
        f"constexpr char32_t kFoldFirst = 0x{non_ascii_runs[0][0]:05X};",
        f"constexpr char32_t kFoldLast = 0x{non_ascii_runs[-1][1]:05X};",
        "// clang-format on",
    ]
    text = "\n".join(out) + "\n" + CODE
    with open(os.path.join(here, "unicode_tables.cpp"), "w", encoding="utf-8") as f:
        f.write(text)
    print(
        f"Unicode {version}: {len(non_ascii_space)} space ranges, {len(non_ascii_dash)} dash "
        f"ranges, {len(print16)}+{len(print32)} "
        f"print ranges, {len(non_ascii_runs)} fold runs ({len(fold)} mappings)",
        file=sys.stderr,
    )


if __name__ == "__main__":
    main()
