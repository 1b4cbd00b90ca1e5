"""What the documentation's Markdown links point to: the headings of a file
with the anchors GitHub gives them, and the inline links of a file, outside
code. The release's reference and the link check read files through these,
so that both agree on what a heading's anchor is.
"""

import re

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6}) +(.*?)(?: +#+)? *$")
CODE_SPAN = re.compile(r"(`+)(?:.|\n)*?\1")
LINK = re.compile(r"(!?)\[((?:[^\]\\]|\\.)*)\]\(([^)\s]*)(?:\s+\"[^\"]*\")?\)")


def outside_fences(text):
    """Yields (line number, line) for each line that is not inside a fenced
    code block; a fence's own lines are left out too."""
    fenced = None
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if match:
            if fenced is None:
                fenced = match.group(1)
            elif match.group(1) == fenced:
                fenced = None
            continue
        if fenced is None:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading's text: its rendered words in lower
    case, every character but letters, digits, spaces, hyphens and
    underscores dropped, spaces made hyphens."""
    text = LINK.sub(lambda m: m.group(2), heading).replace("`", "")
    text = re.sub(r"(\*+)(.+?)\1", r"\2", text)
    return re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")


def headings(text):
    """(level, text, line number) of each ATX heading outside code."""
    found = []
    for number, line in outside_fences(text):
        match = HEADING.match(line)
        if match:
            found.append((len(match.group(1)), match.group(2), number))
    return found


def anchors(text):
    """The anchors of a file's headings, in order; a repeated one gets -1,
    -2, ... as GitHub numbers them."""
    seen, result = {}, []
    for _, heading, _ in headings(text):
        base = slug(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.append(base if count == 0 else f"{base}-{count}")
    return result


def _masked(text):
    """TEXT with fenced code blocks and code spans blanked out, offsets and
    line ends kept, so that what looks like a link inside code is none."""
    lines = text.splitlines(keepends=True)
    prose = {number for number, _ in outside_fences(text)}
    masked = "".join(line if number in prose else " " * (len(line.rstrip("\r\n"))) + line[len(line.rstrip("\r\n")):]
                     for number, line in enumerate(lines, 1))
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), masked)


def _targets(text):
    """The span of each inline link's target in TEXT; a link may run over
    lines, as a wrapped paragraph makes it."""
    return [match.span(3) for match in LINK.finditer(_masked(text))]


def links(text):
    """(line number, target) of each inline link or image outside code."""
    return [(text.count("\n", 0, begin) + 1, text[begin:end]) for begin, end in _targets(text)]


def replace_targets(text, function):
    """TEXT with each inline link's target outside code replaced by what
    FUNCTION makes of it."""
    pieces, start = [], 0
    for begin, end in _targets(text):
        pieces += [text[start:begin], function(text[begin:end])]
        start = end
    return "".join(pieces) + text[start:]


def is_external(target):
    return re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) is not None
