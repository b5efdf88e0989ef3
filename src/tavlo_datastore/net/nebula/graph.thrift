// The part of the NebulaGraph graph service that the Nebula store speaks: sign in,
// run one statement, sign out, and the value model of the replies. Field numbers and
// types follow the service's public protocol; everything the store does not use is
// left out (a reader skips fields it does not know).
//
// The wire format is the header transport with the compact protocol. Built by
// data_store/nebula/CMakeLists.txt into that back end's library only; nothing outside
// net/nebula/thrift_client.cpp and its tests includes the generated code.

namespace cpp tavlo_datastore.net.nebula.wire

enum NullType {
  __NULL__ = 0,
  NaN = 1,
  BAD_DATA = 2,
  BAD_TYPE = 3,
  ERR_OVERFLOW = 4,
  UNKNOWN_PROP = 5,
  DIV_BY_ZERO = 6,
  OUT_OF_RANGE = 7,
}

struct Date {
  1: i16 year;
  2: i8 month;
  3: i8 day;
}

struct Time {
  1: i8 hour;
  2: i8 minute;
  3: i8 sec;
  4: i32 microsec;
}

struct DateTime {
  1: i16 year;
  2: i8 month;
  3: i8 day;
  4: i8 hour;
  5: i8 minute;
  6: i8 sec;
  7: i32 microsec;
}

// One value of a reply. The composite members are held by reference (the types
// nest in each other).
union Value {
  1: NullType nVal;
  2: bool bVal;
  3: i64 iVal;
  4: double fVal;
  5: binary sVal;
  6: Date dVal;
  7: Time tVal;
  8: DateTime dtVal;
  9: Vertex & vVal;
  10: Edge & eVal;
  11: Path & pVal;
  12: NList & lVal;
  13: NMap & mVal;
  14: NSet & uVal;
  15: DataSet & gVal;
  16: Geography & ggVal;
  17: Duration & duVal;
}

struct NList {
  1: list<Value> values;
}

struct NMap {
  1: map<binary, Value> kvs;
}

struct NSet {
  1: set<Value> values;
}

struct Row {
  1: list<Value> values;
}

struct DataSet {
  1: list<binary> column_names;
  2: list<Row> rows;
}

struct Coordinate {
  1: double x;
  2: double y;
}

struct Point {
  1: Coordinate coord;
}

struct LineString {
  1: list<Coordinate> coordList;
}

struct Polygon {
  1: list<list<Coordinate>> coordListList;
}

union Geography {
  1: Point ptVal;
  2: LineString lsVal;
  3: Polygon pgVal;
}

struct Tag {
  1: binary name;
  2: map<binary, Value> props;
}

struct Vertex {
  1: Value vid;
  2: list<Tag> tags;
}

// A negative `type` marks an edge met against its direction: `src` is then the
// edge's destination.
struct Edge {
  1: Value src;
  2: Value dst;
  3: i32 type;
  4: binary name;
  5: i64 ranking;
  6: map<binary, Value> props;
}

struct Step {
  1: Vertex dst;
  2: i32 type;
  3: binary name;
  4: i64 ranking;
  5: map<binary, Value> props;
}

struct Path {
  1: Vertex src;
  2: list<Step> steps;
}

struct Duration {
  1: i64 seconds;
  2: i32 microseconds;
  3: i32 months;
}

struct AuthResponse {
  1: required i32 error_code;
  2: optional binary error_msg;
  3: optional i64 session_id;
  4: optional i32 time_zone_offset_seconds;
  5: optional binary time_zone_name;
}

struct ExecutionResponse {
  1: required i32 error_code;
  2: required i64 latency_in_us;
  3: optional DataSet data;
  4: optional binary space_name;
  5: optional binary error_msg;
  7: optional binary comment;
}

service GraphService {
  AuthResponse authenticate(1: binary username, 2: binary password);
  oneway void signout(1: i64 sessionId);
  ExecutionResponse execute(1: i64 sessionId, 2: binary stmt);
}
