"""Test oracle for the in-memory store's query semantics (used by differential_test.cpp).

This is not part of the library. It restates, in plain Python and with Python's own
value semantics, what the in-memory store answers: filter evaluation of every operator,
AND/OR/NOT trees, candidate selection through the equality index, ordering and paging,
fuzzy retrieval, cosine similarity ranking, update and delete by filter. The C++ test
generates random stores and queries, runs this script over them and compares the ids
(and their order) that the store returns with the ids computed here.

Usage: python3 reference_query.py INPUT.json OUTPUT.json

Input:  {"cases": [{"indexed_fields": [...] | null, "chunks": [...], "ops": [...]}]}
        chunk: {"id", "content", "score": number | null, "metadata": {...}}
        op:    {"op": "retrieve" | "size" | "vector" | "fuzzy" | "update" | "delete" | "create", ...}
Output: {"results": [[{"ids": [...]} | {"count": n} | {"error": "<kind>"}, ...], ...]}
"""

import json
import math
import operator
import sys


class DatastoreTypeError(TypeError):
    pass


class DatastoreValueError(ValueError):
    pass


OPS = {">": operator.gt, "<": operator.lt, ">=": operator.ge, "<=": operator.le}
METADATA_PREFIX = "metadata."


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


def evaluate_clause(chunk, clause):
    field_value = get_field_value(chunk, clause["key"])
    filter_value = clause["value"]
    op = clause["operator"]
    if op == "exists":
        return field_value is not None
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
            raise DatastoreTypeError(
                "ARRAY_CONTAINS operator requires an array field value. Use TEXT_CONTAINS for string fields.")
        return filter_value in field_value
    if op == "text_contains":
        if not isinstance(field_value, str):
            raise DatastoreTypeError(
                "TEXT_CONTAINS operator requires a string field value. Use ARRAY_CONTAINS for array fields.")
        if not isinstance(filter_value, str):
            raise DatastoreTypeError(
                "TEXT_CONTAINS operator requires a string filter value. Provide the missing value and retry.")
        return filter_value in field_value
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
        return not results[negated_member(tree)]
    return False


def as_tree(filters):
    if filters is None:
        return None
    if is_clause(filters):
        return {"filters": [filters], "condition": "and"}
    return filters


# ---- candidate selection and options ----------------------------------------------------


class Store:
    def __init__(self, chunks, indexed_fields):
        self.chunks = {}
        for chunk in chunks:
            self.chunks[chunk["id"]] = chunk
        self.indexed_fields = None if indexed_fields is None else set(indexed_fields)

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

    def get_chunks(self, tree, options=None):
        if tree is not None:
            check_tree(tree)
        chunks = self.candidates(tree)
        if tree is not None:
            chunks = [chunk for chunk in chunks if evaluate_filter(chunk, tree)]
        if options is not None:
            chunks = apply_query_options(chunks, options)
        return chunks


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


def apply_query_options(chunks, options):
    order = options.get("order")
    if order:
        for sort_key in reversed(order):
            chunks = sorted(chunks, key=lambda c, f=sort_key["field"]: get_sort_value(c, f),
                            reverse=sort_key["direction"] == "desc")
    offset = options.get("offset") or 0
    limit = options.get("limit")
    if limit is not None:
        chunks = chunks[offset:offset + limit]
    return chunks


# ---- similarity ---------------------------------------------------------------------------


def cosine(query, vectors):
    qq = 0.0
    for x in query:
        qq += x * x
    qnorm = math.sqrt(qq)
    out = []
    for v in vectors:
        if len(v) != len(query):
            raise ValueError("Vectors of different lengths")
        dot = 0.0
        vv = 0.0
        for a, b in zip(query, v):
            dot += a * float(b)
            vv += float(b) * float(b)
        denom = qnorm * math.sqrt(vv)
        out.append(0.0 if denom == 0.0 else dot / denom)
    return out


def similarity_search(store, query, tree, options):
    candidates = store.get_chunks(tree)
    kept = []
    for chunk in candidates:
        vector = (chunk["metadata"] or {}).get("vector")
        if isinstance(vector, list):
            kept.append((chunk, vector))
    if not kept:
        return []
    similarities = cosine(query, [v for _, v in kept])
    pairs = zip(kept, similarities, strict=True)
    scored = [(position, chunk, float(s)) for position, ((chunk, _), s) in enumerate(pairs)]
    if options is not None and options.get("order"):
        raise DatastoreValueError(
            "order is not supported for vector similarity retrieval. Use a datastore or option that supports it.")
    limit = options.get("limit") if options else None
    offset = (options.get("offset") or 0) if options else 0
    ranked = sorted(scored, key=lambda p: (p[2], -p[0]), reverse=True)
    if limit is not None:
        ranked = ranked[offset:offset + limit]
    return [(chunk, s) for _, chunk, s in ranked]


# ---- the capabilities' operations ----------------------------------------------------------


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


def run_op(store, op, tag):
    kind = op["op"]
    tree = as_tree(op.get("filters"))
    options = fold_legacy_order(op.get("options"))
    if kind == "retrieve":
        return {"ids": [c["id"] for c in store.get_chunks(tree, options)]}
    if kind == "size":
        if tree is None:
            return {"count": len(store.chunks)}
        return {"count": len(store.get_chunks(tree))}
    if kind == "vector":
        # The vector capability declares only limit and offset.
        if options is not None and (options.get("order") is not None or options.get("order_by") is not None
                                    or options.get("order_desc")):
            raise DatastoreValueError("Unsupported query option")
        if not store.chunks:
            return {"ids": [], "scores": []}
        found = similarity_search(store, op["vector"], tree, options)
        return {"ids": [c["id"] for c, _ in found], "scores": [s for _, s in found]}
    if kind == "fuzzy":
        candidates = store.get_chunks(tree)
        kept = []
        for chunk in candidates:
            distance = levenshtein(op["query"], chunk["content"])
            if distance <= op["max_distance"]:
                kept.append((distance, chunk))
        kept.sort(key=lambda p: p[0])
        if options is not None and options.get("limit"):
            offset = options.get("offset") or 0
            kept = kept[offset:offset + options["limit"]]
        return {"ids": [c["id"] for _, c in kept]}
    if kind == "update":
        touched = []
        if tree is not None and tree["filters"]:
            for chunk in store.get_chunks(tree):
                if chunk["id"] in store.chunks:
                    metadata = dict(chunk["metadata"] or {})
                    metadata["touched"] = tag
                    store.chunks[chunk["id"]] = dict(chunk, metadata=metadata, score=None)
                    touched.append(chunk["id"])
        return {"ids": list(store.chunks), "touched": touched}
    if kind == "create":
        for chunk in op["chunks"]:
            store.chunks[chunk["id"]] = chunk
        return {"ids": list(store.chunks)}
    if kind == "delete":
        empty_filters = tree is None or not tree["filters"]
        empty_options = options is None or (options.get("limit") is None and options.get("offset") is None
                                            and options.get("order_by") is None and not options.get("order"))
        if not (empty_filters and empty_options):
            if options is None:
                matches = store.get_chunks(tree)
            else:
                matches = store.get_chunks(tree, options)
            for chunk in matches:
                store.chunks.pop(chunk["id"], None)
        return {"ids": list(store.chunks)}
    raise ValueError("unknown op " + kind)


def error_kind(error):
    for cls in (DatastoreTypeError, DatastoreValueError):
        if isinstance(error, cls):
            return cls.__name__
    if isinstance(error, TypeError):
        return "TypeError"
    if isinstance(error, ValueError):
        return "ValueError"
    raise error


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    results = []
    for case in cases:
        store = Store(case["chunks"], case.get("indexed_fields"))
        out = []
        for tag, op in enumerate(case["ops"]):
            try:
                out.append(run_op(store, op, tag % 4))
            except (TypeError, ValueError) as error:
                out.append({"error": error_kind(error)})
        results.append(out)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump({"results": results}, f)


if __name__ == "__main__":
    main()
