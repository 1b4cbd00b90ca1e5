"""Checks that the MQL4 include file declares the DLL as the C header does.

No MQL4 compiler runs here, so the declarations are compared as text: the
same thirteen names, the same number of arguments, and kinds that pass the
same 32-bit words (an int for an int32_t; a uchar array, which MQL4 passes
as the address of its first byte, for a char pointer). Each helper must call
an import with as many arguments as it declares, and the export list's
argument byte counts must be what those declarations push.
"""

import re

C_DECLARATION = re.compile(
    r"PELORIN_API\s+(?P<result>[\w\s\*]+?)\s*PELORIN_CALL\s+(?P<name>Pelorin_\w+)\s*\((?P<args>[^)]*)\)"
)
MQL_DECLARATION = re.compile(r"^\s*(?P<result>\w+)\s+(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*;\s*$")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def c_kind(declaration):
    """int for a 32-bit integer, text for a pointer to 8-bit characters."""
    declaration = " ".join(declaration.split())
    if re.fullmatch(r"(const )?char ?\*( ?\w+)?", declaration):
        return "text"
    if re.fullmatch(r"int32_t( \w+)?", declaration):
        return "int"
    raise ValueError(f"unexpected C type: {declaration!r}")


def mql_kind(declaration):
    declaration = " ".join(declaration.split())
    if re.fullmatch(r"uchar ?& ?\w+ ?\[ ?\]", declaration):
        return "text"
    if re.fullmatch(r"int \w+", declaration):
        return "int"
    raise ValueError(f"not a 32-bit word for the DLL: {declaration!r}")


def split_args(args):
    args = args.strip()
    return [] if args in ("", "void") else [arg.strip() for arg in args.split(",")]


def c_functions(header_text):
    functions = {}
    for match in C_DECLARATION.finditer(strip_comments(header_text)):
        result = "text" if "*" in match["result"] else c_kind(match["result"])
        functions[match["name"]] = (result, [c_kind(arg) for arg in split_args(match["args"])])
    return functions


def import_block(mqh_text):
    match = re.search(r'#import\s+"Pelorin\.dll"\s*\n(.*?)\n\s*#import\b', strip_comments(mqh_text), re.S)
    if not match:
        raise ValueError('no #import "Pelorin.dll" block')
    return match.group(1)


def mql_functions(mqh_text):
    functions = {}
    for line in import_block(mqh_text).splitlines():
        if not line.strip():
            continue
        match = MQL_DECLARATION.match(line)
        if not match:
            raise ValueError(f"not a declaration: {line.strip()!r}")
        if match["result"] != "int":
            raise ValueError(f"{match['name']} returns {match['result']}, not a 32-bit int")
        functions[match["name"]] = [mql_kind(arg) for arg in split_args(match["args"])]
    return functions


def call_argument_counts(mqh_text):
    """(name, argument count) of every call of an import outside the block."""
    text = strip_comments(mqh_text)
    block = import_block(mqh_text)
    outside = text.replace(block, "")
    calls = []
    for match in re.finditer(r"\b(Pelorin_\w+)\s*\(", outside):
        depth, start, commas, position = 1, match.end(), 0, match.end()
        while depth > 0 and position < len(outside):
            char = outside[position]
            depth += {"(": 1, ")": -1}.get(char, 0)
            commas += char == "," and depth == 1
            position += 1
        empty = outside[start : position - 1].strip() == ""
        calls.append((match.group(1), 0 if empty else commas + 1))
    return calls


def def_byte_counts(def_text):
    return {
        name: int(count)
        for name, count in re.findall(r"^\s*(Pelorin_\w+)\s*=\s*\w+@(\d+)\s*$", def_text, re.M)
    }


def disagreements(header_text, mqh_text, def_text):
    """Every way the include file disagrees with the header; empty when none."""
    problems = []
    try:
        c = c_functions(header_text)
        mql = mql_functions(mqh_text)
        calls = call_argument_counts(mqh_text)
    except ValueError as error:
        return [str(error)]
    if len(c) != 13:
        problems.append(f"the header declares {len(c)} functions, not 13")
    for name in sorted(set(c) - set(mql)):
        problems.append(f"{name} is not imported")
    for name in sorted(set(mql) - set(c)):
        problems.append(f"{name} is imported but not in the header")
    for name in sorted(set(c) & set(mql)):
        _, c_args = c[name]
        if c_args != mql[name]:
            problems.append(f"{name}: header takes {c_args}, include file {mql[name]}")
    bytes_by_name = def_byte_counts(def_text)
    for name, args in mql.items():
        if bytes_by_name.get(name) != 4 * len(args):
            problems.append(f"{name}: export list says @{bytes_by_name.get(name)}, import pushes {4 * len(args)} bytes")
    for name, count in calls:
        if name in mql and count != len(mql[name]):
            problems.append(f"a helper calls {name} with {count} arguments, not {len(mql[name])}")
        elif name not in mql:
            problems.append(f"a helper calls {name}, which is not imported")
    return problems
