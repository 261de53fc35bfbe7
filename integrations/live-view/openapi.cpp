// The OpenAPI document of the live view's HTTP API, served as it is. A pure
// function, any thread. Its schemas are JSON Schema (OpenAPI 3.1), so the
// tests check every route's real answers against them with a plain JSON
// Schema validator.
#include "server.h"

namespace ox::live {

namespace {
// A raw string, so backslashes reach the reader unchanged: the doubled one in the Time pattern is
// JSON's escape for a single regex backslash, and 20:15:00Z and 20:15:00.000Z both match while
// 20:15:00.5Z does not. Most answer objects set additionalProperties to false, so a field added to
// an answer must be added here too: Camera has gopBytes but not CameraView's gopFragments, and an
// answer carrying the latter would fail validation. PinRequest leaves extra keys open. The empty
// entry in security makes login optional. Bounds in the descriptions, such as 10000 spans or 4096
// bytes, are plain text tied to no constant.
const char* const kOpenApi = R"json({
"openapi": "3.1.0",
"info": {"title": "vuDezova live view and recordings", "version": "1",
  "description": "Cameras and their live streams, recorded spans, motion events with snapshots, and recorded ranges as MP4 to play or to download as a clip. Times are UTC as 2026-12-18T20:15:00.000Z. Login and TLS are the status page's: with a user set, every route asks for basic authentication."},
"components": {
  "securitySchemes": {"basic": {"type": "http", "scheme": "basic"}},
  "parameters": {
    "camera": {"name": "camera", "in": "path", "required": true, "description": "The camera's ID as 0x%08x, or its configured name.",
      "schema": {"type": "string", "pattern": "^(0x[0-9a-f]{8}|[A-Za-z0-9_-]{1,31})$"}},
    "windowFrom": {"name": "from", "in": "query", "required": false, "description": "Start of the window; default an hour before to.",
      "schema": {"$ref": "#/components/schemas/Time"}},
    "windowTo": {"name": "to", "in": "query", "required": false, "description": "End of the window (at most 31 days after from); default now.",
      "schema": {"$ref": "#/components/schemas/Time"}}
  },
  "responses": {
    "Text": {"description": "Why not, as one line of text.", "content": {"text/plain": {"schema": {"type": "string"}}}}
  },
  "schemas": {
    "Time": {"type": "string", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{3})?Z$"},
    "CameraId": {"type": "string", "pattern": "^0x[0-9a-f]{8}$"},
    "Cameras": {"type": "object", "additionalProperties": false,
      "required": ["cameras", "viewers", "served", "refused", "restarts", "skipped", "queuedBytes", "latency", "statusPort"],
      "properties": {
        "cameras": {"type": "array", "items": {"$ref": "#/components/schemas/Camera"}},
        "viewers": {"type": "integer", "minimum": 0, "description": "Live viewers now."},
        "served": {"type": "integer", "minimum": 0}, "refused": {"type": "integer", "minimum": 0},
        "restarts": {"type": "integer", "minimum": 0, "description": "Viewer queues dropped to a key frame."},
        "skipped": {"type": "integer", "minimum": 0}, "queuedBytes": {"type": "integer", "minimum": 0},
        "latency": {"$ref": "#/components/schemas/Latency"},
        "statusPort": {"type": "integer", "minimum": 1, "maximum": 65535, "description": "Where the status page serves /cameras/{camera}/picture.jpg, the latest key frame."}}},
    "Latency": {"type": "object", "additionalProperties": false, "description": "Live packets to their viewers since start, in milliseconds: from the source's date of the packet (never after its arrival) and from the live view's receipt of it, to its fragment's last byte written to the viewer's socket; one sample a fragment and viewer.",
      "required": ["samples", "arrivalP50Ms", "arrivalP99Ms", "arrivalMaxMs", "hubP50Ms", "hubP99Ms", "hubMaxMs"],
      "properties": {"samples": {"type": "integer", "minimum": 0},
        "arrivalP50Ms": {"type": "number", "minimum": 0}, "arrivalP99Ms": {"type": "number", "minimum": 0}, "arrivalMaxMs": {"type": "number", "minimum": 0},
        "hubP50Ms": {"type": "number", "minimum": 0}, "hubP99Ms": {"type": "number", "minimum": 0}, "hubMaxMs": {"type": "number", "minimum": 0}}},
    "Camera": {"type": "object", "additionalProperties": false,
      "required": ["id", "name", "codec", "codecString", "width", "height", "playable", "error", "viewers", "gopBytes", "fragments"],
      "properties": {
        "id": {"$ref": "#/components/schemas/CameraId"}, "name": {"type": "string"},
        "codec": {"type": "string"}, "codecString": {"type": "string", "description": "For MediaSource.isTypeSupported, e.g. avc1.64001e."},
        "width": {"type": "integer", "minimum": 0}, "height": {"type": "integer", "minimum": 0},
        "playable": {"type": "boolean"}, "error": {"type": "string"},
        "viewers": {"type": "integer", "minimum": 0}, "gopBytes": {"type": "integer", "minimum": 0},
        "fragments": {"type": "integer", "minimum": 0}}},
    "Recordings": {"type": "object", "additionalProperties": false, "required": ["camera", "from", "to", "now", "truncated", "spans"],
      "properties": {
        "camera": {"$ref": "#/components/schemas/CameraId"},
        "from": {"$ref": "#/components/schemas/Time"}, "to": {"$ref": "#/components/schemas/Time"},
        "now": {"$ref": "#/components/schemas/Time", "description": "The appliance's clock."},
        "truncated": {"type": "boolean", "description": "More spans than one answer holds (10000): the first ones only."},
        "spans": {"type": "array", "items": {"type": "object", "additionalProperties": false, "required": ["start", "end", "segments"],
          "properties": {"start": {"$ref": "#/components/schemas/Time"}, "end": {"$ref": "#/components/schemas/Time"},
            "segments": {"type": "integer", "minimum": 1}}}}}},
    "Events": {"type": "object", "additionalProperties": false, "required": ["camera", "from", "to", "preRollSeconds", "truncated", "events"],
      "properties": {
        "camera": {"$ref": "#/components/schemas/CameraId"},
        "from": {"$ref": "#/components/schemas/Time"}, "to": {"$ref": "#/components/schemas/Time"},
        "preRollSeconds": {"type": "integer", "minimum": 0},
        "truncated": {"type": "boolean", "description": "More events than one answer holds (2000): the newest ones only."},
        "events": {"type": "array", "items": {"$ref": "#/components/schemas/Event"}}}},
    "Event": {"type": "object", "additionalProperties": false, "required": ["start", "end", "score", "box", "snapshot", "play"],
      "properties": {
        "start": {"$ref": "#/components/schemas/Time"},
        "end": {"oneOf": [{"$ref": "#/components/schemas/Time"}, {"type": "null"}], "description": "null while the event goes on."},
        "score": {"type": "number", "minimum": 0, "maximum": 1},
        "box": {"type": "object", "additionalProperties": false, "required": ["x", "y", "w", "h"], "description": "The changed area, picture coordinates 0..1 from the top left.",
          "properties": {"x": {"type": "number", "minimum": 0, "maximum": 1}, "y": {"type": "number", "minimum": 0, "maximum": 1},
            "w": {"type": "number", "minimum": 0, "maximum": 1}, "h": {"type": "number", "minimum": 0, "maximum": 1}}},
        "snapshot": {"oneOf": [{"type": "string", "pattern": "^/cameras/0x[0-9a-f]{8}/events/[A-Za-z0-9_][A-Za-z0-9._-]*\\.jpg$"}, {"type": "null"}], "description": "Path of the JPEG of the frame that started it."},
        "play": {"$ref": "#/components/schemas/Time", "description": "Where to play it from: its start less the pre-roll."}}},
    "PinRequest": {"type": "object", "required": ["action"], "description": "The recorder's pin request without the camera (the path's): a time range or one segment's file. unpin takes away the pins of exactly that range or file.",
      "properties": {
        "action": {"type": "string", "enum": ["pin", "unpin"]},
        "start": {"$ref": "#/components/schemas/Time"}, "end": {"$ref": "#/components/schemas/Time"},
        "file": {"type": "string", "pattern": "^[A-Za-z0-9_][A-Za-z0-9._-]*\\.mp4$"},
        "note": {"type": "string"}}},
    "PinReply": {"oneOf": [
      {"type": "object", "additionalProperties": false, "required": ["ok", "pins"],
        "properties": {"ok": {"const": true}, "pins": {"type": "integer", "minimum": 0, "description": "The camera's pins now."}}},
      {"type": "object", "additionalProperties": false, "required": ["ok", "error"],
        "properties": {"ok": {"const": false}, "error": {"type": "string"}}}]}
  }
},
"security": [{}, {"basic": []}],
"paths": {
  "/openapi.json": {"get": {"summary": "This document.", "responses": {"200": {"description": "OpenAPI 3.1", "content": {"application/json": {"schema": {"type": "object", "required": ["openapi", "paths"]}}}}}}},
  "/live.json": {"get": {"summary": "The cameras, their state and the live view's counts.",
    "responses": {"200": {"description": "Cameras", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Cameras"}}}}}}},
  "/cameras/{camera}/live.mp4": {"get": {"summary": "The camera live: fragmented MP4 in one long response, from its latest key frame.",
    "parameters": [{"$ref": "#/components/parameters/camera"}],
    "responses": {"200": {"description": "Initialization segment, then a fragment per packet.", "content": {"video/mp4": {"schema": {"type": "string", "format": "binary"}}}},
      "404": {"$ref": "#/components/responses/Text"}, "409": {"$ref": "#/components/responses/Text"}, "503": {"$ref": "#/components/responses/Text"}}}},
  "/cameras/{camera}/recordings.json": {"get": {"summary": "The spans recorded in a window (a gap between spans is time not recorded).",
    "parameters": [{"$ref": "#/components/parameters/camera"}, {"$ref": "#/components/parameters/windowFrom"}, {"$ref": "#/components/parameters/windowTo"}],
    "responses": {"200": {"description": "Spans, oldest first", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Recordings"}}}},
      "400": {"$ref": "#/components/responses/Text"}, "404": {"$ref": "#/components/responses/Text"},
      "503": {"description": "Too many time line reads waiting, or stopping: ask again (Retry-After).", "content": {"text/plain": {"schema": {"type": "string"}}}}}}},
  "/cameras/{camera}/events.json": {"get": {"summary": "The motion events overlapping a window.",
    "parameters": [{"$ref": "#/components/parameters/camera"}, {"$ref": "#/components/parameters/windowFrom"}, {"$ref": "#/components/parameters/windowTo"}],
    "responses": {"200": {"description": "Events, oldest first", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Events"}}}},
      "400": {"$ref": "#/components/responses/Text"}, "404": {"$ref": "#/components/responses/Text"}, "500": {"$ref": "#/components/responses/Text"},
      "503": {"description": "Too many time line reads waiting, or stopping: ask again (Retry-After).", "content": {"text/plain": {"schema": {"type": "string"}}}}}}},
  "/cameras/{camera}/events/{snapshot}": {"get": {"summary": "An event's snapshot.",
    "parameters": [{"$ref": "#/components/parameters/camera"}, {"name": "snapshot", "in": "path", "required": true, "schema": {"type": "string", "pattern": "^[A-Za-z0-9_][A-Za-z0-9._-]*\\.jpg$"}}],
    "responses": {"200": {"description": "JPEG", "content": {"image/jpeg": {"schema": {"type": "string", "format": "binary"}}}},
      "404": {"$ref": "#/components/responses/Text"}}}},
  "/cameras/{camera}/recording.mp4": {"get": {"summary": "A recorded range as one MP4, remuxed from the segments: from the key frame at or before from to the last packet before to. With download=1 it is a clip to keep.",
    "parameters": [{"$ref": "#/components/parameters/camera"},
      {"name": "from", "in": "query", "required": true, "schema": {"$ref": "#/components/schemas/Time"}},
      {"name": "to", "in": "query", "required": true, "description": "After from, at most max_range_seconds later.", "schema": {"$ref": "#/components/schemas/Time"}},
      {"name": "download", "in": "query", "required": false, "description": "1: an attachment, named by camera and time.", "schema": {"type": "string", "enum": ["1"]}},
      {"name": "Range", "in": "header", "required": false, "description": "One byte range.", "schema": {"type": "string"}}],
    "responses": {
      "200": {"description": "The whole file", "headers": {"X-Recording-Start": {"description": "Wall time of the file's time 0.", "schema": {"$ref": "#/components/schemas/Time"}},
        "Accept-Ranges": {"schema": {"type": "string", "enum": ["bytes"]}}}, "content": {"video/mp4": {"schema": {"type": "string", "format": "binary"}}}},
      "206": {"description": "One byte range of it", "headers": {"Content-Range": {"schema": {"type": "string", "pattern": "^bytes [0-9]+-[0-9]+/[0-9]+$"}}}, "content": {"video/mp4": {"schema": {"type": "string", "format": "binary"}}}},
      "400": {"$ref": "#/components/responses/Text"}, "404": {"$ref": "#/components/responses/Text"},
      "416": {"$ref": "#/components/responses/Text"}, "500": {"$ref": "#/components/responses/Text"}, "503": {"$ref": "#/components/responses/Text"}}}},
  "/cameras/{camera}/pins": {"post": {"summary": "Pins or unpins the camera's footage, which retention then never deletes: the recorder's answer.",
    "parameters": [{"$ref": "#/components/parameters/camera"}],
    "requestBody": {"required": true, "description": "At most 4096 bytes.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PinRequest"}}}},
    "responses": {
      "200": {"description": "Done", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PinReply"}}}},
      "400": {"description": "Refused: the request is not one", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PinReply"}}}},
      "404": {"description": "Nothing recorded of the camera", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PinReply"}}}},
      "413": {"description": "The body is too large", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PinReply"}}}},
      "503": {"description": "Stopping, or the request could not be sent", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PinReply"}}}},
      "504": {"description": "The recorder did not answer in 5 s", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PinReply"}}}}}}},
  "/cameras/{camera}/player": {"get": {"summary": "The camera's player page: time line, events, video.",
    "parameters": [{"$ref": "#/components/parameters/camera"},
      {"name": "from", "in": "query", "required": false, "description": "The window shown; default the last hour, following the recording.", "schema": {"$ref": "#/components/schemas/Time"}},
      {"name": "to", "in": "query", "required": false, "schema": {"$ref": "#/components/schemas/Time"}},
      {"name": "at", "in": "query", "required": false, "description": "The moment to play at once.", "schema": {"$ref": "#/components/schemas/Time"}}],
    "responses": {"200": {"description": "HTML", "content": {"text/html": {"schema": {"type": "string"}}}}}}},
  "/": {"get": {"summary": "The live view page.", "responses": {"200": {"description": "HTML", "content": {"text/html": {"schema": {"type": "string"}}}}}}}
}
}
)json";
} // namespace

// Builds a new string from the constant on each call, so the caller owns its copy and may change
// or move it, and concurrent calls share only read-only text and need no lock. The length is found
// by scanning to the terminating zero, so the text must hold no zero byte, or the rest would be
// cut off. Nothing is parsed or checked here: a missing comma in the literal still compiles and
// shows only when a client or a test parses the answer. The newline before the closing delimiter
// is part of what is returned, which JSON allows as trailing white space.
std::string OpenApiJson() { return kOpenApi; }

} // namespace ox::live
