"""Test oracle of the chunk-store conformance suite (used by conformance.cpp).

This is not part of the library. It restates, in plain Python and with Python's own
value semantics, what a chunk store answers through its fulltext and vector
capabilities, as the in-memory store defines it: the declared feature checks, filter
evaluation of every operator, AND/OR/NOT trees, candidate selection through the
equality index, ordering and paging, fuzzy retrieval, cosine similarity ranking,
creation (plain, with given vectors, with embeddings), update, delete and clear. The
C++ suite generates random cases, runs this script over them and compares what a store
answers with what is computed here.

A back end declares deviations from the in-memory store. Those that change the
expected answers come in the input ("deviations"); the C++ comparison applies the
others (tie order, score tolerance, null handling).

Usage: python3 reference_query.py INPUT.json OUTPUT.json

Input:  {"deviations": {...}, "cases": [{"hints": {...}, "ops": [...]}, ...]}
        chunk: {"id", "content", "score": number | null, "metadata": {...}, "vector"?: [...]}
        op:    {"op": "create" | "retrieve" | "size" | "vector" | "vector_text" | "fuzzy"
                      | "update" | "delete" | "clear", ...}
Output: {"results": [[result, ...], ...]}, one result per op:
        lists:  {"ids": page, "ranked": every match in order, "keys": tie key of each,
                 "start": index of the page in "ranked"} (+ "scores" for vector ops)
        size:   {"count": n}
        writes: {"state": [chunk, ...]} (also after a refused write), + "ambiguous"
        errors: {"error": "<kind>"}
"""

import functools
import json
import math
import operator
import re
import sys


class DatastoreTypeError(TypeError):
    pass


class DatastoreValueError(ValueError):
    pass


class DatastoreRuntimeError(RuntimeError):
    pass


OPS = {">": operator.gt, "<": operator.lt, ">=": operator.ge, "<=": operator.le}
METADATA_PREFIX = "metadata."

# Declared deviations that change expected answers; main() fills them from the input.
DEVIATIONS = {
    "fulltext_features": None,  # {"operators": [...], "options": [...]}
    "vector_features": None,
    "text_contains": "substring",  # or "tokens": every word of the value is a word of the field
    "evaluation_type_errors": True,  # False: a clause on a value of the wrong kind does not match
    "vector_in_metadata": True,  # the vector is the metadata entry "vector"
    "index_hint": True,  # the store narrows candidates by the hinted equality index
    "filter_logic": "python",  # or "sql": three-valued logic, values read as the filter value's kind
    "nulls_first_ascending": True,  # "sql": missing sort values first in ascending order
    "update_replaces_metadata": False,  # an update's "metadata" replaces the stored map
    "delete_needs_filters": False,  # a delete without filters deletes nothing, whatever its options
    "nin_matches_missing": False,  # NIN admits chunks that lack the key or hold null there
    "fulltext_updates_without_filters_reach_all": False,  # a fulltext update without filters changes every chunk
    "vector_default_limit": None,  # a vector search without a limit (or with 0) gives at most this many
    "vector_zero_limit_means_default": False,  # with a default limit, a limit of 0 gives the default too
    "unconstrained_deletes_ignore_options": False,  # a delete with filters that constrain nothing is a no-op whatever its options
    "vector_search_keeps_unembedded": False,  # chunks without a vector come last in vector searches, unscored
    "zero_vectors_rank_last": False,  # a zero vector scores as cosine -1 (else 0)
    "empty_vector_search_checks_filters": False,  # an empty store still refuses a bad filter
    "create_replaces_existing": True,  # False: a create meeting a stored (or repeated) id fails whole
    "vector_metric": "cosine",  # or "l2_squared": nearest first, score 1 / (1 + d + 1e-05)
    "placeholder_vectors": False,  # chunks without a vector rank with a zero vector
    "negation_by_inverse": False,  # NOT over one clause is that clause with the inverse operator
}


# ---- feature checks ---------------------------------------------------------------


def operators_of(tree):
    for item in tree["filters"]:
        if is_clause(item):
            yield item["operator"]
        else:
            yield from operators_of(item)


def validate_query_inputs(features, tree, options, check_options=True):
    """The capability template's check, before any back-end work: every operator of
    the filters depth first, then the set options in field order."""
    if features is None:
        return
    if tree is not None:
        for op in operators_of(tree):
            if op not in features["operators"]:
                raise DatastoreValueError("Unsupported filter operator " + op)
    if not check_options or options is None:
        return
    checks = [
        ("include_fields", options.get("include_fields") is not None),
        ("search_fields", options.get("search_fields") is not None),
        ("order_by", options.get("order_by") is not None),
        ("order_desc", bool(options.get("order_desc"))),
        ("order", options.get("order") is not None and options.get("order_by") is None),
        ("limit", options.get("limit") is not None),
        ("offset", options.get("offset") is not None),
    ]
    for name, is_set in checks:
        if is_set and name not in features["options"]:
            raise DatastoreValueError("Unsupported query option " + name)


# ---- field resolution -----------------------------------------------------------------


def get_nested_value(obj, key_path):
    current = obj
    for key in key_path.split("."):
        if not isinstance(current, dict) or key not in current:
            return None
        current = current[key]
    return current


def get_field_value(chunk, key):
    if key in ("id", "content", "score"):
        return chunk[key]
    metadata = chunk["metadata"] or {}
    if key.startswith(METADATA_PREFIX):
        return get_nested_value(metadata, key[len(METADATA_PREFIX):])
    return metadata.get(key) if metadata else None


def get_chunk_field_value(chunk, path):
    """What the equality index reads at a path."""
    if path in ("id", "content", "score"):
        return chunk[path]
    if path.startswith(METADATA_PREFIX):
        if not chunk["metadata"]:
            return None
        return get_nested_value(chunk["metadata"], path[len(METADATA_PREFIX):])
    return None


# ---- clause evaluation ----------------------------------------------------------------


def is_multi_valued(value):
    return isinstance(value, (list, tuple, set, dict))


def compare_values(field_value, filter_value, func):
    try:
        return func(field_value, filter_value)
    except (TypeError, ValueError):
        return False


def levenshtein(a, b):
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def fuzzy_match(field_value, filter_value):
    if not isinstance(field_value, str) or not isinstance(filter_value, str):
        return False
    max_distance = max(1, len(filter_value) // 4)
    return levenshtein(field_value.lower(), filter_value.lower()) <= max_distance


def words(text):
    return re.findall(r"\w+", text.lower())


ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def text_contains(field_value, filter_value):
    if DEVIATIONS["text_contains"] == "substring_ascii_caseless":
        return filter_value.translate(ASCII_LOWER) in field_value.translate(ASCII_LOWER)
    if DEVIATIONS["text_contains"] == "tokens":
        wanted = words(filter_value)
        present = set(words(field_value))
        return bool(wanted) and all(w in present for w in wanted)
    return filter_value in field_value


def type_error(message):
    if DEVIATIONS["evaluation_type_errors"]:
        raise DatastoreTypeError(message)
    return False


def evaluate_clause(chunk, clause):
    field_value = get_field_value(chunk, clause["key"])
    filter_value = clause["value"]
    op = clause["operator"]
    if op == "exists":
        return field_value is not None
    if op == "nin" and field_value is None and filter_value is not None and DEVIATIONS["nin_matches_missing"]:
        return True
    if field_value is None and filter_value is None:
        return op == "=="
    if field_value is None or filter_value is None:
        return op == "!="
    if op == "==":
        return field_value == filter_value
    if op == "!=":
        return field_value != filter_value
    if op in OPS:
        return compare_values(field_value, filter_value, OPS[op])
    if op == "in":
        return is_multi_valued(filter_value) and field_value in filter_value
    if op == "nin":
        return not (is_multi_valued(filter_value) and field_value in filter_value)
    if op == "any":
        return (is_multi_valued(field_value) and is_multi_valued(filter_value)
                and any(item in filter_value for item in field_value))
    if op == "all":
        return (is_multi_valued(field_value) and is_multi_valued(filter_value)
                and all(item in field_value for item in filter_value))
    if op == "array_contains":
        if not is_multi_valued(field_value):
            return type_error(
                "ARRAY_CONTAINS operator requires an array field value. Use TEXT_CONTAINS for string fields.")
        return filter_value in field_value
    if op == "text_contains":
        if not isinstance(field_value, str):
            return type_error(
                "TEXT_CONTAINS operator requires a string field value. Use ARRAY_CONTAINS for array fields.")
        if not isinstance(filter_value, str):
            return type_error(
                "TEXT_CONTAINS operator requires a string filter value. Provide the missing value and retry.")
        return text_contains(field_value, filter_value)
    if op == "fuzzy":
        return fuzzy_match(field_value, filter_value)
    return False


# ---- trees --------------------------------------------------------------------------


def is_clause(item):
    return "operator" in item


def holds_no_clause(tree):
    return all(not is_clause(item) and holds_no_clause(item) for item in tree["filters"])


def negated_member(tree):
    """NOT negates its one member that constrains something (members holding no clause
    at any depth do not count); several such members are refused."""
    members = [i for i, item in enumerate(tree["filters"]) if is_clause(item) or not holds_no_clause(item)]
    if len(members) > 1:
        raise DatastoreValueError(
            "NOT condition must have exactly one filter, got %d. Correct the value and retry." % len(members))
    return members[0] if members else 0


def check_tree(tree):
    """The refusals that come before any chunk is looked at."""
    if tree["condition"] == "not":
        negated_member(tree)
    for item in tree["filters"]:
        if not is_clause(item):
            check_tree(item)


def evaluate_filter(chunk, tree):
    items = tree["filters"]
    if not items:
        return True
    results = [evaluate_clause(chunk, item) if is_clause(item) else evaluate_filter(chunk, item) for item in items]
    condition = tree["condition"]
    if condition == "and":
        return all(results)
    if condition == "or":
        return any(results)
    if condition == "not":
        negated = negated_member(tree)
        if DEVIATIONS["negation_by_inverse"]:
            clause = lone_clause(items[negated])
            if clause is not None and clause["operator"] in INVERSE:
                return evaluate_clause(chunk, dict(clause, operator=INVERSE[clause["operator"]]))
        return not results[negated]
    return False


INVERSE = {"==": "!=", "!=": "==", ">": "<=", "<": ">=", ">=": "<", "<=": ">", "in": "nin", "nin": "in"}


def lone_clause(node):
    """The one clause an AND or OR group stands for once the members that decide
    nothing are dropped (an empty tree in an AND, say), or None."""
    if is_clause(node):
        return node
    if node["condition"] == "not":
        return None
    neutral = "all" if node["condition"] == "and" else "none"
    members = [item for item in node["filters"] if is_clause(item) or scope(item) != neutral]
    return lone_clause(members[0]) if len(members) == 1 else None


def as_tree(filters):
    if filters is None:
        return None
    if is_clause(filters):
        return {"filters": [filters], "condition": "and"}
    return filters


def scope(node):
    """How the filter walker reads a filter without translating it: "all" (it admits
    every chunk), "none" (it admits no chunk) or "some". An empty tree is true: AND
    drops it, it makes an OR true, NOT over it is false. A NOT the walker would refuse
    counts as "some"."""
    if is_clause(node):
        return "some"
    items = node["filters"]
    if not items:
        return "all"
    condition = node["condition"]
    if condition == "not":
        holding = [i for i, item in enumerate(items) if is_clause(item) or not holds_no_clause(item)]
        if len(holding) > 1:
            return "some"
        inner = scope(items[holding[0] if holding else 0])
        return {"all": "none", "none": "all"}.get(inner, "some")
    absorbing, neutral = ("none", "all") if condition == "and" else ("all", "none")
    scopes = [scope(item) for item in items]
    if absorbing in scopes:
        return absorbing
    if "some" in scopes:
        return "some"
    return neutral


def evaluated_tree(tree):
    """The tree the evaluator decides with, after the refusals that come before any
    chunk is looked at (None: every chunk)."""
    if tree is None or not tree["filters"]:
        return None
    check_tree(tree)
    return tree


def constrains_nothing(tree):
    """The filters of an update or delete that select nothing in particular: none, an
    empty tree, and any tree that admits every chunk by the walker's rules, such as
    or_(and_()) or or_(and_(), clause)."""
    if tree is None:
        return True
    if not tree["filters"]:
        return True
    return scope(tree) == "all"


# ---- SQL logic ("filter_logic": "sql") --------------------------------------------------
#
# A relational store: a clause is true, false or unknown (None); a row matches when its
# filter is true. A metadata value is read as the kind the filter value asks for (text,
# number, boolean); a value of another kind, a missing key and JSON null read as
# unknown. "id" and "content" are text columns.

TEXT_COLUMNS = ("id", "content")


def sql_mode():
    return DEVIATIONS["filter_logic"] == "sql"


def sql_read(value, kind):
    if kind == "text":
        return value if isinstance(value, str) else None
    if kind == "number":
        return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None
    return value if isinstance(value, bool) else None


def sql_kind(filter_value, op):
    if op == "text_contains":
        return "text"
    if isinstance(filter_value, bool):
        return "bool"
    if isinstance(filter_value, (int, float)):
        return "number"
    return "text"


def sql_and(results):
    if any(r is False for r in results):
        return False
    return None if any(r is None for r in results) else True


def sql_or(results):
    if any(r is True for r in results):
        return True
    return None if any(r is None for r in results) else False


def sql_not(result):
    return None if result is None else not result


def sql_in(value, members):
    """IN over a list: each member compared as its own kind."""
    groups = {"text": [], "number": [], "bool": []}
    for m in members:
        if isinstance(m, bool):
            groups["bool"].append(m)
        elif isinstance(m, (int, float)):
            groups["number"].append(m)
        elif isinstance(m, str):
            groups["text"].append(m)
    results = []
    for kind, wanted in groups.items():
        if wanted:
            read = sql_read(value, kind)
            results.append(None if read is None else read in wanted)
    return sql_or(results) if results else False


def sql_compare(e, op, v):
    if op == "==":
        return e == v
    if op == "!=":
        return e != v
    try:
        return OPS[op](e, v)
    except TypeError:
        return None


def sql_evaluate_clause(chunk, clause):
    key, op, v = clause["key"], clause["operator"], clause["value"]
    if key in TEXT_COLUMNS:
        field = chunk[key]
        if op == "exists":
            return field is not None
        if op == "text_contains":
            return text_contains(field, str(v))
        if op in ("in", "nin"):
            members = [m for m in (v if isinstance(v, list) else [v]) if isinstance(m, str)]
            found = field in members
            return found if op == "in" else not found
        if v is None:
            return (field is None) if op == "==" else (field is not None) if op == "!=" else None
        if not isinstance(v, str):
            return op == "!="
        return sql_compare(field, op, v)
    if not key.startswith(METADATA_PREFIX):
        raise DatastoreValueError("Column does not exist")
    value = get_nested_value(chunk["metadata"] or {}, key[len(METADATA_PREFIX):])
    if op == "exists":
        return value is not None
    if op == "text_contains":
        read = sql_read(value, "text")
        return None if read is None else text_contains(read, str(v))
    if v is None:
        if op == "==":
            return value is None
        if op == "!=":
            return value is not None
        if op == "in":
            return False
        if op == "nin":
            return True
        return None
    if op in ("in", "nin"):
        found = sql_in(value, v if isinstance(v, list) else [v])
        return found if op == "in" else sql_not(found)
    if isinstance(v, (list, dict)):
        return None
    read = sql_read(value, sql_kind(v, op))
    return None if read is None else sql_compare(read, op, v)


def sql_evaluate_filter(chunk, tree):
    items = tree["filters"]
    if not items:
        return True
    results = [sql_evaluate_clause(chunk, item) if is_clause(item) else sql_evaluate_filter(chunk, item)
               for item in items]
    condition = tree["condition"]
    if condition == "and":
        return sql_and(results)
    if condition == "or":
        return sql_or(results)
    if condition == "not":
        return sql_not(results[negated_member(tree)])
    return False


INTEGER_SORT_KEYS = ("access_count", "ttl", "count", "version", "age")
FLOAT_SORT_KEYS = ("last_used_at", "val", "expire_at", "score", "cache_created", "price")


def sql_sort_terms(chunk, field):
    """The ORDER BY values of one sort key: the column, or a metadata value as a number,
    a boolean and a text (keys named like counts or scores: as a number only)."""
    if field in TEXT_COLUMNS:
        return [chunk[field]]
    path = field[len(METADATA_PREFIX):]
    value = get_nested_value(chunk["metadata"] or {}, path)
    leaf = path.rsplit(".", 1)[-1].split("[", 1)[0].strip("]\"'")
    if leaf in INTEGER_SORT_KEYS or leaf in FLOAT_SORT_KEYS:
        return [sql_read(value, "number")]
    return [sql_read(value, "number"), sql_read(value, "bool"), sql_read(value, "text")]


def sql_ordered(chunks, order):
    """Sorted as the database sorts: each key's values in its direction, NULL where the
    key's "nulls" or the database's default puts it."""
    specs = []
    for sort_key in order:
        desc = sort_key["direction"] == "desc"
        nulls = sort_key.get("nulls")
        nulls_first = (nulls == "first") if nulls is not None else (
            DEVIATIONS["nulls_first_ascending"] != desc)
        specs.append((sort_key["field"], desc, nulls_first))

    def keys_of(chunk):
        return [term for field, _, _ in specs for term in sql_sort_terms(chunk, field)]

    def compare(a, b):
        for field, desc, nulls_first in specs:
            for x, y in zip(sql_sort_terms(a, field), sql_sort_terms(b, field)):
                if x is None and y is None:
                    continue
                if x is None or y is None:
                    return (-1 if x is None else 1) * (1 if nulls_first else -1)
                c = (x > y) - (x < y)
                if c:
                    return -c if desc else c
        return 0

    chunks = sorted(chunks, key=functools.cmp_to_key(compare))
    return chunks, [keys_of(c) for c in chunks]


# ---- the store ------------------------------------------------------------------------


class Store:
    def __init__(self, indexed_fields):
        self.chunks = {}
        self.indexed_fields = None
        if indexed_fields is not None and DEVIATIONS["index_hint"]:
            self.indexed_fields = set(indexed_fields)

    def index_lookup(self, path, value):
        """The equality index kept in step with the map: the ids whose value at the
        path equals the value; None where the index does not answer (a path it does
        not index or cannot read, or the value none)."""
        if path not in self.indexed_fields:
            return None
        if not (path in ("id", "content", "score") or path.startswith(METADATA_PREFIX)) or value is None:
            return None
        ids = set()
        for chunk in self.chunks.values():
            entered = get_chunk_field_value(chunk, path)
            if entered is not None and entered == value:
                ids.add(chunk["id"])
        return ids

    def candidates(self, tree):
        if self.indexed_fields is None or tree is None:
            return list(self.chunks.values())
        eq_clauses = []
        members = tree["filters"]
        if tree["condition"] == "and":
            eq_clauses = [m for m in members if is_clause(m) and m["operator"] == "=="]
        elif tree["condition"] == "or" and len(members) == 1 and is_clause(members[0]) \
                and members[0]["operator"] == "==":
            eq_clauses = [members[0]]
        result = None
        for clause in eq_clauses:
            answer = self.index_lookup(clause["key"], clause["value"])
            if answer is None:
                continue
            result = set(answer) if result is None else result & answer
        if result is None:
            return list(self.chunks.values())
        return [chunk for chunk in self.chunks.values() if chunk["id"] in result]

    def matches(self, tree):
        evaluated = evaluated_tree(tree)
        chunks = self.candidates(tree)
        if evaluated is not None and sql_mode():
            chunks = [chunk for chunk in chunks if sql_evaluate_filter(chunk, evaluated) is True]
        elif evaluated is not None:
            chunks = [chunk for chunk in chunks if evaluate_filter(chunk, evaluated)]
        return chunks

    def state(self):
        return [public_chunk(c) for c in self.chunks.values()]


def public_chunk(chunk):
    """A chunk as a retrieval gives it back."""
    return {"id": chunk["id"], "content": chunk["content"], "score": chunk["score"], "metadata": chunk["metadata"]}


def vector_of(chunk):
    if DEVIATIONS["vector_in_metadata"]:
        return (chunk["metadata"] or {}).get("vector")
    return chunk.get("vector")


# ---- ordering and paging -------------------------------------------------------------


def get_sort_value(chunk, order_by):
    if order_by in ("id", "content"):
        return chunk[order_by]
    if order_by == "score":
        return chunk["score"] or 0
    if order_by.startswith(METADATA_PREFIX) and len(order_by) > len(METADATA_PREFIX):
        if not chunk["metadata"]:
            return ""
        value = get_nested_value(chunk["metadata"], order_by[len(METADATA_PREFIX):])
        return "" if value is None else value
    return None


def fold_legacy_order(options):
    """The query options record sets `order` from `order_by`/`order_desc` when no
    `order` is given."""
    if options is None:
        return None
    options = dict(options)
    if options.get("order") is None and options.get("order_by") is not None:
        options["order"] = [{"field": options["order_by"],
                             "direction": "desc" if options.get("order_desc") else "asc"}]
    return options


def ordered(chunks, options):
    """The chunks sorted by the options' keys (stable, the first key first) and the
    tie key of each: the tuple of its sort values (None without ordering)."""
    order = (options or {}).get("order")
    if not order:
        return chunks, [None] * len(chunks)
    if sql_mode():
        return sql_ordered(chunks, order)
    for sort_key in reversed(order):
        chunks = sorted(chunks, key=lambda c, f=sort_key["field"]: get_sort_value(c, f),
                        reverse=sort_key["direction"] == "desc")
    return chunks, [[get_sort_value(c, k["field"]) for k in order] for c in chunks]


def page_bounds(count, options):
    options = options or {}
    limit = options.get("limit")
    if limit is None:
        return 0, count
    start = min(options.get("offset") or 0, count)
    return start, min(start + limit, count)


def list_result(ranked, keys, start, end, **extra):
    out = {"ids": [c["id"] for c in ranked[start:end]], "ranked": [c["id"] for c in ranked],
           "keys": keys, "start": start}
    out.update(extra)
    return out


def splits_ties(keys, start, end):
    """True when the page [start, end) of a ranking cuts through a run of equal keys:
    which chunks it holds then depends on the order among ties."""
    n = len(keys)
    if end <= start:
        return False
    return (start > 0 and keys[start - 1] == keys[start]) or (end < n and keys[end - 1] == keys[end])


# ---- similarity ---------------------------------------------------------------------------


def embed(text):
    """The suite's embedding invoker: byte count, byte sum and first byte."""
    data = text.encode("utf-8")
    return [float(len(data)), float(sum(data)), float(data[0]) if data else 0.0]


def to_float(x):
    if isinstance(x, (bool, int, float)):
        return float(x)
    raise TypeError("could not convert %s to float" % type(x).__name__)


def cosine(query, vector):
    qq = 0.0
    for x in query:
        qq += x * x
    dot = 0.0
    vv = 0.0
    for a, b in zip(query, vector):
        dot += a * b
        vv += b * b
    denom = math.sqrt(qq) * math.sqrt(vv)
    if denom == 0.0:
        return -1.0 if DEVIATIONS["zero_vectors_rank_last"] else 0.0
    return dot / denom


def scorable(vector, query):
    if len(vector) != len(query):
        return None
    try:
        return [to_float(b) for b in vector]
    except TypeError:
        return None


def l2_score(query, vector):
    distance = 0.0
    for a, b in zip(query, vector):
        distance += (a - b) * (a - b)
    return 1.0 / (1.0 + distance + 1e-05)


def similarity_search(store, query, tree, options):
    candidates = store.matches(tree)
    if DEVIATIONS["placeholder_vectors"]:
        kept = [(chunk, vector_of(chunk) if isinstance(vector_of(chunk), list) else [0.0] * len(query))
                for chunk in candidates]
    else:
        kept = [(chunk, vector_of(chunk)) for chunk in candidates if isinstance(vector_of(chunk), list)]
    # A vector that cannot be scored against the query leaves its chunk out.
    kept = [(c, v) for c, v in kept if scorable(v, query) is not None]
    scored = []
    similarity = l2_score if DEVIATIONS["vector_metric"] == "l2_squared" else cosine
    for position, (chunk, vector) in enumerate(kept):
        scored.append((position, chunk, similarity(query, scorable(vector, query))))
    ranked = sorted(scored, key=lambda p: (p[2], -p[0]), reverse=True)
    chunks = [c for _, c, _ in ranked]
    scores = [s for _, _, s in ranked]
    if DEVIATIONS["vector_search_keeps_unembedded"]:
        # After every chunk with a vector, in any order (key None), without a score.
        unembedded = [c for c in candidates if not isinstance(vector_of(c), list)]
        chunks += unembedded
        scores += [None] * len(unembedded)
    start, end = vector_page_bounds(len(chunks), options)
    return list_result(chunks, scores, start, end, scores=scores[start:end])


def vector_page_bounds(count, options):
    """The page of a vector search: a store with a default limit uses it when the
    options give no limit or 0, and applies the offset in any case."""
    default = DEVIATIONS["vector_default_limit"]
    if default is None or not DEVIATIONS["vector_zero_limit_means_default"]:
        return page_bounds(count, options)
    options = options or {}
    limit = options.get("limit") or default
    start = min(options.get("offset") or 0, count)
    return start, min(start + limit, count)


# ---- the capabilities' operations ----------------------------------------------------------


def retrieve(store, tree, options):
    validate_query_inputs(DEVIATIONS["fulltext_features"], tree, options)
    chunks, keys = ordered(store.matches(tree), options)
    start, end = page_bounds(len(chunks), options)
    return list_result(chunks, keys, start, end)


def vector_search(store, query, tree, options):
    validate_query_inputs(DEVIATIONS["vector_features"], tree, options)
    default_limit = DEVIATIONS["vector_default_limit"]
    if default_limit is not None and (options is None or options.get("limit") is None):
        options = dict(options or {}, limit=default_limit)
    if not store.chunks:
        if DEVIATIONS["empty_vector_search_checks_filters"]:
            evaluated_tree(tree)
        return list_result([], [], 0, 0, scores=[])
    return similarity_search(store, query, tree, options)


def fuzzy(store, op, tree, options):
    validate_query_inputs(DEVIATIONS["fulltext_features"], tree, options)
    kept = []
    for chunk in store.matches(tree):
        distance = levenshtein(op["query"], chunk["content"])
        if distance <= op["max_distance"]:
            kept.append((distance, chunk))
    kept.sort(key=lambda p: p[0])
    start, end = 0, len(kept)
    if options is not None and options.get("limit"):
        start, end = page_bounds(len(kept), options)
    return list_result([c for _, c in kept], [d for d, _ in kept], start, end)


def features_of(via):
    return DEVIATIONS["vector_features" if via == "vector" else "fulltext_features"]


def create(store, op):
    chunks = [dict(c) for c in op["chunks"]]
    via = op.get("via", "fulltext")
    if via in ("vector", "embed"):
        for chunk in chunks:
            # A vector is a list of floats, whatever numbers it was given as.
            chunk["vector"] = embed(chunk["content"]) if via == "embed" else [float(x) for x in chunk["vector"]]
        new_dims = {len(c["vector"]) for c in chunks}
        old_dims = {len(v) for v in (vector_of(c) for c in store.chunks.values())
                    if isinstance(v, list) and v and all(isinstance(x, (bool, int, float)) for x in v)}
        if len(new_dims | old_dims) > 1:
            raise DatastoreValueError("Vector dimension differs from the stored vectors")
        for chunk in chunks:
            if DEVIATIONS["vector_in_metadata"]:
                metadata = dict(chunk["metadata"] or {})
                metadata["vector"] = chunk["vector"]
                chunk["metadata"] = metadata
                del chunk["vector"]
    if not DEVIATIONS["create_replaces_existing"]:
        ids = [chunk["id"] for chunk in chunks]
        if len(set(ids)) != len(ids) or any(i in store.chunks for i in ids):
            raise DatastoreRuntimeError("Failed to create records")
    for chunk in chunks:
        store.chunks[chunk["id"]] = chunk


def update(store, op, tree):
    validate_query_inputs(features_of(op["via"]), tree, None)
    reaches_all = op["via"] == "fulltext" and DEVIATIONS["fulltext_updates_without_filters_reach_all"]
    if reaches_all and tree is not None and not tree["filters"]:
        tree = None
    if not reaches_all and constrains_nothing(tree):
        return
    values = op["values"]
    new_vector = None
    if op["via"] == "vector" and values.get("content") is not None:
        new_vector = embed(values["content"])
    for chunk in store.matches(tree):
        metadata = dict(chunk["metadata"] or {})
        if DEVIATIONS["update_replaces_metadata"] and "metadata" in values:
            metadata = dict(values["metadata"] or {})
        else:
            metadata.update(values.get("metadata") or {})
        updated = dict(chunk, metadata=metadata, score=None)
        if values.get("content") is not None:
            updated["content"] = values["content"]
        if op["via"] == "vector":
            old = vector_of(chunk)
            vector = new_vector if new_vector is not None else old
            if DEVIATIONS["vector_in_metadata"]:
                if vector is not None:
                    metadata["vector"] = vector
            elif vector is not None:
                updated["vector"] = vector
        store.chunks[chunk["id"]] = updated


def delete(store, op, tree, options):
    validate_query_inputs(features_of(op.get("via")), tree, None)
    if tree is None and DEVIATIONS["delete_needs_filters"]:
        return False
    empty_options = options is None or (options.get("limit") is None and options.get("offset") is None
                                        and options.get("order_by") is None and not options.get("order"))
    if constrains_nothing(tree) and (empty_options or DEVIATIONS["unconstrained_deletes_ignore_options"]):
        return False
    if tree is not None and not tree["filters"]:
        tree = None
    matches = store.matches(tree)
    ambiguous = False
    if options is not None:
        matches, keys = ordered(matches, options)
        start, end = page_bounds(len(matches), options)
        ambiguous = splits_ties(keys, start, end)
        matches = matches[start:end]
    for chunk in matches:
        store.chunks.pop(chunk["id"], None)
    return ambiguous


def run_op(store, op):
    kind = op["op"]
    tree = as_tree(op.get("filters"))
    options = fold_legacy_order(op.get("options"))
    if kind == "retrieve":
        return retrieve(store, tree, options)
    if kind == "size":
        return {"count": len(store.chunks) if tree is None else len(store.matches(tree))}
    if kind == "vector":
        return vector_search(store, [float(x) for x in op["vector"]], tree, options)
    if kind == "vector_text":
        return vector_search(store, embed(op["query"]), tree, options)
    if kind == "fuzzy":
        return fuzzy(store, op, tree, options)
    raise ValueError("unknown op " + kind)


def run_write(store, op):
    kind = op["op"]
    tree = as_tree(op.get("filters"))
    options = fold_legacy_order(op.get("options"))
    if kind == "create":
        create(store, op)
        return {}
    if kind == "update":
        update(store, op, tree)
        return {}
    if kind == "delete":
        return {"ambiguous": delete(store, op, tree, options)}
    if kind == "clear":
        store.chunks.clear()
        return {}
    raise ValueError("unknown op " + kind)


WRITES = ("create", "update", "delete", "clear")


def error_kind(error):
    for cls in (DatastoreTypeError, DatastoreValueError, DatastoreRuntimeError):
        if isinstance(error, cls):
            return cls.__name__
    if isinstance(error, TypeError):
        return "TypeError"
    if isinstance(error, ValueError):
        return "ValueError"
    raise error


def answer(store, op):
    try:
        out = run_write(store, op) if op["op"] in WRITES else run_op(store, op)
    except (TypeError, ValueError, DatastoreRuntimeError) as error:
        out = {"error": error_kind(error)}
    if op["op"] in WRITES:
        out["state"] = store.state()
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    DEVIATIONS.update(data.get("deviations") or {})
    results = []
    for case in data["cases"]:
        store = Store((case.get("hints") or {}).get("indexed_fields"))
        results.append([answer(store, op) for op in case["ops"]])
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump({"results": results}, f)


if __name__ == "__main__":
    main()
