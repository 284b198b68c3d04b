/* SPDX-License-Identifier: Apache-2.0
 *
 * The package's hot paths in C: a frame header's check and a frame's user-data query with
 * its records built, each one call from Python. The library is not linked: its functions
 * come as addresses from the ctypes handle the package loaded (one library in the process,
 * whichever file it came from), and the layouts of the request and the outputs stay in
 * _lib.py, which hands over the offsets and the buffers. Records are the package's own
 * classes, made without running their __init__ (as copy and pickle make them), so they
 * equal those of the pure-Python path field for field.
 *
 * Nothing here releases the interpreter lock: a query takes microseconds, and the lock
 * keeps a thread's outputs and the report list its own while they are read.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>
#include <time.h>

typedef int32_t (*reports_fn)(const void* param, int32_t param_len, void* out, int32_t out_len,
                              void* list, int32_t list_len, int32_t* used, int32_t* need);
typedef int32_t (*stream_info_fn)(const void* descriptor, int32_t descriptor_len,
                                  const void* header, int32_t unused, void* out,
                                  int32_t out_len);

#define FRAME_HEADER_LEN 32
#define MAX_FRAME_LEN 0x300000
#define STREAM_DESCRIPTOR_MIN 88
#define STREAM_INFO_LEN 28
#define TYPE_SEARCH 64 /* type selection looks this far into the payload for an old container */
#define OLD_SIZE_BYTES 5
#define EVERY_KIND_BIT 0x7FFFFFFF
#define END_OF_FRAME 0xFFFFFF
#define TIME_KIND 0
#define REGION_LIST_KIND 3
#define PLATES_KIND 7
#define OSD_KIND 8
#define SCALED_REGION_TAG 0xFEE3
#define TIME_TAG 0xFED3
#define REGION_TAG 0xFED2
#define PLATES_TAG 0xFED5
#define OSD_TAG 0xFEDC
#define REPORT_HEADER 16
#define REPORT_NEW_CONTAINER 0x1
#define REPORT_CONTINUED 0x2
#define REPORT_STORED 0x4
#define REPORT_TIME_KEPT 0x8
#define REGION_ENTRY 16
#define OSD_TEXT_MAX 512
#define BYTE_KINDS 32
#define SA_USERDATA_UNUSABLE (-105)
#define SA_USERDATA_FRAGMENT_STORED (-106)

/* ---- little-endian reads, bounded by the list's end ---------------------------------- */

static uint32_t u32_at(const uint8_t* p, const uint8_t* end) {
    uint8_t b[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && p + i < end; ++i) b[i] = p[i];
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static int32_t i32_at(const uint8_t* p, const uint8_t* end) { return (int32_t)u32_at(p, end); }

static unsigned u16_at(const uint8_t* p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }

/* ---- names made once ------------------------------------------------------------------ */

static PyObject *s_container, *s_tag, *s_type, *s_data, *s_value, *s_seconds, *s_plates,
    *s_regions, *s_osd_kind, *s_text, *s_new, *s_old, *s_selection, *s_encode, *s_result,
    *s_fragment, *s_mask, *s_type_sel, *s_stored, *s_completed, *s_refused, *s_no_time;

static int intern_names(void) {
#define NAME(var, text)                               \
    if (!(var = PyUnicode_InternFromString(text))) \
        return -1;
    NAME(s_container, "container")
    NAME(s_tag, "tag")
    NAME(s_type, "type")
    NAME(s_data, "data")
    NAME(s_value, "value")
    NAME(s_seconds, "seconds")
    NAME(s_plates, "plates")
    NAME(s_regions, "regions")
    NAME(s_osd_kind, "osd_kind")
    NAME(s_text, "text")
    NAME(s_new, "new")
    NAME(s_old, "old")
    NAME(s_selection, "selection")
    NAME(s_encode, "encode")
    NAME(s_result, "result")
    NAME(s_fragment, "fragment")
    NAME(s_mask, "mask")
    NAME(s_type_sel, "type")
    NAME(s_stored, "stored")
    NAME(s_completed, "completed")
    NAME(s_refused, "refused")
    NAME(s_no_time, "0000-00-00T00:00:00Z")
#undef NAME
    return 0;
}

/* ---- the query object ------------------------------------------------------------------ */

typedef struct {
    PyObject_HEAD
    reports_fn query;
    uint8_t* param;
    int32_t param_len;
    Py_ssize_t off_frame, off_frame_len, off_encode, off_frag_len, off_frag, off_mask;
    uint8_t* outputs;
    Py_ssize_t mask_len; /* the outputs' part that mask selection starts from its image */
    PyObject* mask_image; /* bytes of mask_len */
    Py_ssize_t time_at, time_len; /* the combined record's time, cleared for type selection */
    void* table;
    int32_t table_len;
    void* all;
    int32_t all_len;
    uint8_t* list; /* the report list, 8-byte aligned (PyMem_Malloc) */
    int32_t list_len;
    PyObject* records_type; /* Records */
    PyObject *time_cls, *regions_cls, *scaled_cls, *plates_cls, *osd_cls, *raw_cls;
    PyObject* byte_cls[BYTE_KINDS]; /* type code -> class of the kinds held as bytes */
    PyObject* byte_tag[BYTE_KINDS]; /* ... and their tags as ints */
    PyObject *time_tag, *region_tag, *plates_tag, *osd_tag; /* the decoded kinds' tags */
    PyObject* empty;
} Query;

static void query_dealloc(Query* q) {
    Py_XDECREF(q->mask_image);
    Py_XDECREF(q->records_type);
    Py_XDECREF(q->time_cls);
    Py_XDECREF(q->regions_cls);
    Py_XDECREF(q->scaled_cls);
    Py_XDECREF(q->plates_cls);
    Py_XDECREF(q->osd_cls);
    Py_XDECREF(q->raw_cls);
    for (int i = 0; i < BYTE_KINDS; ++i) {
        Py_XDECREF(q->byte_cls[i]);
        Py_XDECREF(q->byte_tag[i]);
    }
    Py_XDECREF(q->time_tag);
    Py_XDECREF(q->region_tag);
    Py_XDECREF(q->plates_tag);
    Py_XDECREF(q->osd_tag);
    Py_XDECREF(q->empty);
    PyMem_Free(q->list);
    Py_TYPE(q)->tp_free((PyObject*)q);
}

static void* address_of(PyObject* v) { return PyLong_AsVoidPtr(v); }

/* Query(query, param, param_len, offsets, outputs, mask_image, time_at, time_len, table,
 *       table_len, all, all_len, list_len, records_type, classes, byte_kinds)
 * offsets: (frame, frame_len, encode, frag_len, frag, mask) in the request;
 * classes: (Time, Regions, ScaledRegions, Plates, Osd, Raw);
 * byte_kinds: {type code: (class, tag)} of the kinds held as bytes. */
static int query_init(Query* q, PyObject* args, PyObject* kwds) {
    PyObject *query, *param, *outputs, *table, *all, *offsets, *mask_image, *records_type,
        *classes, *byte_kinds;
    int param_len, table_len, all_len, list_len;
    Py_ssize_t time_at, time_len;
    if (kwds && PyDict_GET_SIZE(kwds)) {
        PyErr_SetString(PyExc_TypeError, "Query takes no keyword arguments");
        return -1;
    }
    if (!PyArg_ParseTuple(args, "OOiO!OO!nnOiOiiOO!O!", &query, &param, &param_len,
                          &PyTuple_Type, &offsets, &outputs, &PyBytes_Type, &mask_image,
                          &time_at, &time_len, &table, &table_len, &all, &all_len, &list_len,
                          &records_type, &PyTuple_Type, &classes, &PyDict_Type, &byte_kinds))
        return -1;
    if (PyTuple_GET_SIZE(offsets) != 6 || PyTuple_GET_SIZE(classes) != 6 || list_len <= 0 ||
        list_len % 8 || param_len <= 0 || time_at < 0 || time_len < 0) {
        PyErr_SetString(PyExc_ValueError, "Query: bad layout");
        return -1;
    }
    q->query = (reports_fn)address_of(query);
    q->param = address_of(param);
    q->outputs = address_of(outputs);
    q->table = address_of(table);
    q->all = address_of(all);
    if (PyErr_Occurred()) return -1;
    if (!q->query || !q->param || !q->outputs || !q->table || !q->all) {
        PyErr_SetString(PyExc_ValueError, "Query: a null address");
        return -1;
    }
    q->param_len = param_len;
    Py_ssize_t* off[6] = {&q->off_frame, &q->off_frame_len, &q->off_encode,
                          &q->off_frag_len, &q->off_frag, &q->off_mask};
    for (int i = 0; i < 6; ++i) {
        *off[i] = PyLong_AsSsize_t(PyTuple_GET_ITEM(offsets, i));
        if (*off[i] < 0 || *off[i] + 8 > param_len) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Query: bad offset");
            return -1;
        }
    }
    Py_INCREF(mask_image);
    Py_XSETREF(q->mask_image, mask_image);
    q->mask_len = PyBytes_GET_SIZE(mask_image);
    q->time_at = time_at;
    q->time_len = time_len;
    q->table_len = table_len;
    q->all_len = all_len;
    PyMem_Free(q->list);
    q->list = PyMem_Malloc((size_t)list_len);
    if (!q->list) {
        PyErr_NoMemory();
        return -1;
    }
    q->list_len = list_len;
    Py_INCREF(records_type);
    Py_XSETREF(q->records_type, records_type);
    PyObject** cls[6] = {&q->time_cls, &q->regions_cls, &q->scaled_cls,
                         &q->plates_cls, &q->osd_cls, &q->raw_cls};
    for (int i = 0; i < 6; ++i) {
        PyObject* c = PyTuple_GET_ITEM(classes, i);
        if (!PyType_Check(c)) {
            PyErr_SetString(PyExc_TypeError, "Query: the record classes must be classes");
            return -1;
        }
        Py_INCREF(c);
        Py_XSETREF(*cls[i], c);
    }
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(byte_kinds, &at, &key, &value)) {
        long code = PyLong_AsLong(key);
        if (code < 0 || code >= BYTE_KINDS || !PyTuple_Check(value) ||
            PyTuple_GET_SIZE(value) != 2 || !PyType_Check(PyTuple_GET_ITEM(value, 0))) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Query: bad byte kind");
            return -1;
        }
        Py_INCREF(PyTuple_GET_ITEM(value, 0));
        Py_XSETREF(q->byte_cls[code], PyTuple_GET_ITEM(value, 0));
        Py_INCREF(PyTuple_GET_ITEM(value, 1));
        Py_XSETREF(q->byte_tag[code], PyTuple_GET_ITEM(value, 1));
    }
    if (!q->empty && !(q->empty = PyTuple_New(0))) return -1;
    const struct {
        PyObject** slot;
        long tag;
    } tags[] = {{&q->time_tag, TIME_TAG},
                {&q->region_tag, REGION_TAG},
                {&q->plates_tag, PLATES_TAG},
                {&q->osd_tag, OSD_TAG}};
    for (size_t i = 0; i < sizeof tags / sizeof tags[0]; ++i)
        if (!*tags[i].slot && !(*tags[i].slot = PyLong_FromLong(tags[i].tag))) return -1;
    return 0;
}

/* ---- records ------------------------------------------------------------------------------ */

/* A record of cls with the three fields every record has; *fields receives its __dict__
 * (a new reference) for the rest. */
static PyObject* new_record(Query* q, PyObject* cls, PyObject* container, PyObject* tag,
                            PyObject* type, PyObject** fields) {
    PyTypeObject* t = (PyTypeObject*)cls;
    PyObject* r = t->tp_new(t, q->empty, NULL);
    if (!r) return NULL;
    PyObject* d = PyObject_GenericGetDict(r, NULL);
    if (!d || PyDict_SetItem(d, s_container, container) || PyDict_SetItem(d, s_tag, tag) ||
        PyDict_SetItem(d, s_type, type)) {
        Py_XDECREF(d);
        Py_DECREF(r);
        return NULL;
    }
    *fields = d;
    return r;
}

/* Sets d[name] to value, which it takes. */
static int set_field(PyObject* d, PyObject* name, PyObject* value) {
    if (!value) return -1;
    int rc = PyDict_SetItem(d, name, value);
    Py_DECREF(value);
    return rc;
}

/* Appends a finished record to the list and drops the references the builder held. */
static int append_record(PyObject* records, PyObject* r, PyObject* d, int rc) {
    Py_XDECREF(d);
    if (rc == 0) rc = PyList_Append(records, r);
    Py_DECREF(r);
    return rc;
}

/* Bytes up to the first zero byte, as text (invalid UTF-8 replaced). */
static PyObject* c_text(const uint8_t* p, Py_ssize_t n) {
    const uint8_t* z = memchr(p, 0, (size_t)n);
    if (z) n = z - p;
    return PyUnicode_DecodeUTF8((const char*)p, n, "replace");
}

/* (x, y, x, y) of each whole 16-byte entry. */
static PyObject* regions_of(const uint8_t* p, Py_ssize_t n) {
    Py_ssize_t count = n / REGION_ENTRY;
    PyObject* list = PyList_New(count);
    if (!list) return NULL;
    for (Py_ssize_t i = 0; i < count; ++i, p += REGION_ENTRY) {
        PyObject* t = Py_BuildValue("(IIII)", u16_at(p), u16_at(p + 2), u16_at(p + 4),
                                    u16_at(p + 6));
        if (!t) {
            Py_DECREF(list);
            return NULL;
        }
        PyList_SET_ITEM(list, i, t);
    }
    return list;
}

/* The seconds as ISO-8601 UTC text, as time.gmtime breaks them down. */
static PyObject* iso_time(uint32_t seconds) {
    time_t t = (time_t)seconds;
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return PyUnicode_FromString("0000-00-00T00:00:00Z");
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return PyUnicode_FromString(text);
}

static PyObject* bytes_of(const uint8_t* p, Py_ssize_t n) {
    return PyBytes_FromStringAndSize((const char*)p, n);
}

/* Appends a record of cls whose own field `name` holds value, which it takes (NULL after
 * a failure to make it); container, tag and type are borrowed. */
static int append_with(Query* q, PyObject* records, PyObject* cls, PyObject* container,
                       PyObject* tag, PyObject* type, PyObject* name, PyObject* value) {
    PyObject* d = NULL;
    PyObject* r = value ? new_record(q, cls, container, tag, type, &d) : NULL;
    if (!r) {
        Py_XDECREF(value);
        return -1;
    }
    return append_record(records, r, d, set_field(d, name, value));
}

/* The region list of a 0xFED2 record: its count, then as many whole entries as it holds. */
static PyObject* region_list(const uint8_t* start, int32_t length) {
    if (length < 2) return PyList_New(0);
    Py_ssize_t count = u16_at(start);
    if (count > (length - 2) / REGION_ENTRY) count = (length - 2) / REGION_ENTRY;
    return regions_of(start + 2, REGION_ENTRY * count);
}

/* A plate that continues the one before joins that record's plates. */
static int append_plate(PyObject* record, PyObject* text) {
    PyObject* plates = PyObject_GetAttr(record, s_plates);
    int rc = -1;
    if (plates && PyList_Check(plates)) {
        rc = PyList_Append(plates, text);
    } else if (plates) { /* a caller's own sequence in place of the list */
        PyObject* done = PyObject_CallMethod(plates, "append", "O", text);
        rc = done ? 0 : -1;
        Py_XDECREF(done);
    }
    Py_XDECREF(plates);
    return rc;
}

/* The records of a report list, as the pure-Python path builds them (userdata._build). */
static int build(Query* q, PyObject* records, const uint8_t* list, Py_ssize_t used) {
    const uint8_t* end = list + used;
    const uint8_t* pos = list;
    PyObject* held_text = s_no_time; /* the time the output holds */
    Py_INCREF(held_text);
    uint32_t held_seconds = 0;
    int rc = 0;
    while (rc == 0 && end - pos >= REPORT_HEADER) {
        const int32_t type_code = i32_at(pos, end);
        int32_t length = i32_at(pos + 4, end);
        const int32_t flags = i32_at(pos + 8, end);
        const int32_t step = i32_at(pos + 12, end);
        const uint8_t* start = pos + REPORT_HEADER;
        if (step < REPORT_HEADER || step > end - pos) pos = end; /* the last entry */
        else pos += step;
        if (length < 0) length = 0;
        if (length > end - start) length = (int32_t)(end - start);
        if (type_code == END_OF_FRAME) continue;
        PyObject* container = flags & REPORT_NEW_CONTAINER ? s_new : s_old;
        PyObject* code = PyLong_FromLong(type_code);
        if (!code) {
            rc = -1;
            break;
        }
        PyObject *r, *d = NULL;
        if (type_code >= 0 && type_code < BYTE_KINDS && q->byte_cls[type_code]) {
            rc = append_with(q, records, q->byte_cls[type_code], container,
                             q->byte_tag[type_code], code, s_data, bytes_of(start, length));
        } else if (type_code == TIME_KIND) {
            /* The time the output holds after the report: the record's seconds (missing
             * high bytes 0), or what it held before when the report left it. */
            if (!(flags & REPORT_TIME_KEPT)) {
                held_seconds = u32_at(start, end);
                PyObject* text = iso_time(held_seconds);
                if (!text) rc = -1;
                else Py_SETREF(held_text, text);
            }
            r = rc ? NULL : new_record(q, q->time_cls, container, q->time_tag, code, &d);
            if (!r) {
                rc = -1;
            } else {
                Py_INCREF(held_text);
                rc = set_field(d, s_value, held_text);
                if (rc == 0) rc = set_field(d, s_seconds, PyLong_FromUnsignedLong(held_seconds));
                rc = append_record(records, r, d, rc);
            }
        } else if (type_code == REGION_LIST_KIND) {
            rc = append_with(q, records, q->regions_cls, container, q->region_tag, code,
                             s_regions, region_list(start, length));
        } else if (type_code == PLATES_KIND) {
            /* One report per plate; a plate that continues the one before belongs to its
             * record. */
            PyObject* text = c_text(start, length);
            Py_ssize_t n = PyList_GET_SIZE(records);
            PyObject* last = n ? PyList_GET_ITEM(records, n - 1) : NULL;
            if (text && flags & REPORT_CONTINUED && last &&
                PyObject_TypeCheck(last, (PyTypeObject*)q->plates_cls)) {
                rc = append_plate(last, text);
                Py_DECREF(text);
            } else {
                PyObject* plates = text ? PyList_New(1) : NULL;
                if (plates) PyList_SET_ITEM(plates, 0, text);
                else Py_XDECREF(text);
                rc = append_with(q, records, q->plates_cls, container, q->plates_tag, code,
                                 s_plates, plates);
            }
        } else if (type_code == OSD_KIND) {
            /* Read in place: the record is far longer than the text it holds. */
            int32_t osd_kind = length >= 4 ? i32_at(start, end) : 0;
            PyObject* text;
            if (length >= 32) {
                int32_t count = i32_at(start + 28, end);
                if (count < 0) count = 0;
                if (count > length - 32) count = length - 32;
                if (count > OSD_TEXT_MAX) count = OSD_TEXT_MAX;
                text = c_text(start + 32, count);
            } else {
                text = PyUnicode_FromStringAndSize("", 0);
            }
            r = text ? new_record(q, q->osd_cls, container, q->osd_tag, code, &d) : NULL;
            if (!r) {
                Py_XDECREF(text);
                rc = -1;
            } else {
                rc = set_field(d, s_osd_kind, PyLong_FromLong(osd_kind));
                if (rc == 0) rc = set_field(d, s_text, text);
                else Py_DECREF(text);
                rc = append_record(records, r, d, rc);
            }
        } else if (type_code == SCALED_REGION_TAG && flags & REPORT_STORED) {
            /* Scaled regions have no report of their own: the list holds what they
             * stored. */
            rc = append_with(q, records, q->scaled_cls, container, code, Py_None, s_regions,
                             regions_of(start, length));
        } else {
            /* Tags without a decoder come with the tag itself as their type code. */
            rc = append_with(q, records, q->raw_cls, container, code, code, s_data,
                             bytes_of(start, length));
        }
        Py_DECREF(code);
    }
    Py_DECREF(held_text);
    return rc;
}

/* ---- the frame's query ------------------------------------------------------------------ */

/* Where an old container's block flag ("TDST", "TDSS", ...) lies behind its size field, or
 * NULL when the frame ends first. The flag holds no zero bytes, so no emulation-prevention
 * byte can sit in it. */
static const uint8_t* old_block_flag(const uint8_t* f, Py_ssize_t n, Py_ssize_t i) {
    if (i + 5 <= n && f[i] != 0xFF) return f + i + 1; /* the common one-byte size field */
    for (int k = 0; k < OLD_SIZE_BYTES; ++k) {
        if (i >= n) break;
        uint8_t b = f[i++];
        if (b != 0xFF) break;
    }
    return i + 4 <= n ? f + i : NULL;
}

static int starts_with(const uint8_t* f, Py_ssize_t n, Py_ssize_t at, PyObject* pattern) {
    Py_ssize_t len = PyBytes_GET_SIZE(pattern);
    return at + len <= n && memcmp(f + at, PyBytes_AS_STRING(pattern), (size_t)len) == 0;
}

/* bytes.find(pattern, from, to) */
static Py_ssize_t find_in(const uint8_t* f, Py_ssize_t n, Py_ssize_t from, Py_ssize_t to,
                          PyObject* pattern) {
    Py_ssize_t len = PyBytes_GET_SIZE(pattern);
    if (to > n) to = n;
    const char* p = PyBytes_AS_STRING(pattern);
    for (Py_ssize_t i = from; i + len <= to; ++i)
        if (f[i] == (uint8_t)p[0] && memcmp(f + i, p, (size_t)len) == 0) return i;
    return -1;
}

static void put_ptr(uint8_t* at, const void* p) { memcpy(at, &p, sizeof p); }
static void put_i32(uint8_t* at, int32_t v) { memcpy(at, &v, sizeof v); }

/* run(frame, tries, fragments, fragments_len) -> Records
 * tries: ((code, name, old pattern, new pattern), ...) in the order to try them;
 * fragments: the fragment buffer's address, 0 for none. The caller holds the fragment
 * buffer's lock. */
static PyObject* query_run(Query* q, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4 || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "run(frame, tries, fragments, fragments_len)");
        return NULL;
    }
    PyObject* tries = args[1];
    void* frag = PyLong_AsVoidPtr(args[2]);
    long frag_len = PyLong_AsLong(args[3]);
    if (PyErr_Occurred()) return NULL;
    if (frag_len < 0 || frag_len > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "bad fragment buffer length");
        return NULL;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return NULL;
    PyObject* records = PyObject_CallNoArgs(q->records_type);
    if (!records) {
        PyBuffer_Release(&view);
        return NULL;
    }
    const uint8_t* f = view.buf;
    const Py_ssize_t n = view.len;
    if (n <= FRAME_HEADER_LEN || n > INT32_MAX) goto done;

    /* Mask selection when the payload starts with a container, type selection when an old
     * container lies further into its first bytes; the first candidate that has either
     * decides. */
    int mask = 0, found = 0;
    Py_ssize_t old_at = -1;
    PyObject *code = NULL, *name = NULL, *old_p = NULL;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tries) && !found; ++i) {
        PyObject* t = PyTuple_GET_ITEM(tries, i);
        if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 4 ||
            !PyBytes_Check(PyTuple_GET_ITEM(t, 2)) || !PyBytes_Check(PyTuple_GET_ITEM(t, 3))) {
            PyErr_SetString(PyExc_TypeError, "a try is (code, name, old, new)");
            goto fail;
        }
        code = PyTuple_GET_ITEM(t, 0);
        name = PyTuple_GET_ITEM(t, 1);
        old_p = PyTuple_GET_ITEM(t, 2);
        if (starts_with(f, n, 32, old_p)) {
            mask = 1, old_at = 0, found = 1;
        } else if (starts_with(f, n, 32, PyTuple_GET_ITEM(t, 3))) {
            mask = 1, old_at = -1, found = 1;
        } else {
            Py_ssize_t at = find_in(f, n, 32, 32 + TYPE_SEARCH, old_p);
            if (at >= 0) mask = 0, old_at = at - 32, found = 1;
        }
    }
    if (!found) goto done; /* no container: selection "none", nothing asked */
    int32_t encode = (int32_t)PyLong_AsLong(code);
    if (PyErr_Occurred()) goto fail;
    if (PyObject_SetAttr(records, s_selection, mask ? s_mask : s_type_sel) ||
        PyObject_SetAttr(records, s_encode, name))
        goto fail;
    char flag[4] = {0, 0, 0, 0};
    if (old_at >= 0) {
        const uint8_t* at = old_block_flag(f, n, 32 + old_at + PyBytes_GET_SIZE(old_p));
        if (at) memcpy(flag, at, 4);
    }
    const int piece = memcmp(flag, "TDSS", 4) == 0 || memcmp(flag, "TDSC", 4) == 0 ||
                      memcmp(flag, "TDSE", 4) == 0;

    uint8_t* p = q->param;
    memset(p + 8, 0, (size_t)q->param_len - 8); /* no callback: the list takes the reports */
    put_ptr(p + q->off_frame, f);
    put_i32(p + q->off_frame_len, (int32_t)n);
    put_i32(p + q->off_encode, encode);
    put_i32(p + q->off_frag_len, frag ? (int32_t)frag_len : 0);
    put_ptr(p + q->off_frag, frag);
    put_i32(p + q->off_mask, mask ? EVERY_KIND_BIT : 0);
    void* target = mask ? q->table : q->all;
    int32_t target_len = mask ? q->table_len : q->all_len;

    /* Decoders never clear what they fill, so what a frame's reports depend on is cleared
     * first: under mask selection the table, the region lists and the time record, under
     * type selection the combined record's time. A piece of a split block changes the
     * fragment buffer: a query asked again starts from a copy of it. */
    uint8_t* saved = NULL;
    if (frag && piece) {
        saved = PyMem_Malloc((size_t)frag_len ? (size_t)frag_len : 1);
        if (!saved) {
            PyErr_NoMemory();
            goto fail;
        }
        memcpy(saved, frag, (size_t)frag_len);
    }
    int32_t result = 0, used = 0, need = 0;
    for (int round = 0; round < 2; ++round) {
        if (mask) memcpy(q->outputs, PyBytes_AS_STRING(q->mask_image), (size_t)q->mask_len);
        else memset(q->outputs + q->time_at, 0, (size_t)q->time_len);
        result = q->query(p, q->param_len, target, target_len, q->list, q->list_len, &used,
                          &need);
        if (need <= q->list_len) break;
        /* A list that holds every report, asked for from the state the first query
         * started from. */
        if (saved) memcpy(frag, saved, (size_t)frag_len);
        int32_t grown = (int32_t)(((int64_t)need + 7) / 8 * 8);
        uint8_t* bigger = PyMem_Realloc(q->list, (size_t)grown);
        if (!bigger) {
            PyMem_Free(saved);
            PyErr_NoMemory();
            goto fail;
        }
        q->list = bigger;
        q->list_len = grown;
    }
    PyMem_Free(saved);
    if (used < 0) used = 0;
    if (used > q->list_len) used = q->list_len;
    PyObject* res = PyLong_FromLong(result);
    if (!res || PyObject_SetAttr(records, s_result, res)) {
        Py_XDECREF(res);
        goto fail;
    }
    Py_DECREF(res);
    if (result >= -104 && result <= -100) goto done; /* the caller raises */
    if (used && build(q, records, q->list, used)) goto fail;

    PyObject* fragment = NULL;
    if ((memcmp(flag, "TDSS", 4) == 0 || memcmp(flag, "TDSC", 4) == 0) &&
        result == SA_USERDATA_FRAGMENT_STORED)
        fragment = s_stored;
    else if (memcmp(flag, "TDSE", 4) == 0 && result == 0)
        fragment = s_completed;
    else if ((memcmp(flag, "TDSC", 4) == 0 || memcmp(flag, "TDSE", 4) == 0) &&
             result == SA_USERDATA_UNUSABLE)
        fragment = s_refused;
    if (fragment && PyObject_SetAttr(records, s_fragment, fragment)) goto fail;
done:
    PyBuffer_Release(&view);
    return records;
fail:
    PyBuffer_Release(&view);
    Py_DECREF(records);
    return NULL;
}

static PyMethodDef query_methods[] = {
    {"run", (PyCFunction)(void (*)(void))query_run, METH_FASTCALL,
     "run(frame, tries, fragments, fragments_len) -> Records"},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject QueryType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "nebrix._fast.Query",
    .tp_basicsize = sizeof(Query),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "The user-data query of one thread, over the buffers of a userdata._Decoder.",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)query_init,
    .tp_dealloc = (destructor)query_dealloc,
    .tp_methods = query_methods,
};

/* ---- frame headers ------------------------------------------------------------------------ */

static stream_info_fn s_stream_info;
static const uint8_t s_descriptor[STREAM_DESCRIPTOR_MIN];

/* set_stream_info(address): the library's SA_GetStreamInfo. */
static PyObject* set_stream_info(PyObject* self, PyObject* arg) {
    (void)self;
    void* fn = PyLong_AsVoidPtr(arg);
    if (PyErr_Occurred()) return NULL;
    s_stream_info = (stream_info_fn)fn;
    Py_RETURN_NONE;
}

/* valid_header(buf, pos) -> bool: the 32 bytes at pos form a valid frame header (the
 * library's rule). */
static PyObject* valid_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "valid_header(buf, pos)");
        return NULL;
    }
    if (!s_stream_info) {
        PyErr_SetString(PyExc_RuntimeError, "set_stream_info() was not called");
        return NULL;
    }
    Py_ssize_t pos = PyLong_AsSsize_t(args[1]);
    if (pos == -1 && PyErr_Occurred()) return NULL;
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return NULL;
    int ok = 0;
    if (pos >= 0 && view.len - pos >= FRAME_HEADER_LEN) {
        const uint8_t* h = (const uint8_t*)view.buf + pos;
        /* Most bytes of a damaged stretch fail here already; the library decides the
         * rest. */
        uint32_t frame_len = (uint32_t)h[4] | (uint32_t)h[5] << 8 | (uint32_t)h[6] << 16;
        if (h[7] == 0 && frame_len <= MAX_FRAME_LEN && frame_len >= FRAME_HEADER_LEN) {
            uint8_t header[FRAME_HEADER_LEN], info[STREAM_INFO_LEN];
            memcpy(header, h, sizeof header);
            ok = s_stream_info(s_descriptor, STREAM_DESCRIPTOR_MIN, header, 0, info,
                               STREAM_INFO_LEN) == 0;
        }
    }
    PyBuffer_Release(&view);
    return PyBool_FromLong(ok);
}

static PyMethodDef module_methods[] = {
    {"set_stream_info", set_stream_info, METH_O, "set_stream_info(address of SA_GetStreamInfo)"},
    {"valid_header", (PyCFunction)(void (*)(void))valid_header, METH_FASTCALL,
     "valid_header(buf, pos) -> bool"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_fast", "The package's hot paths in C.", -1, module_methods,
};

PyMODINIT_FUNC PyInit__fast(void) {
    if (intern_names() < 0 || PyType_Ready(&QueryType) < 0) return NULL;
    PyObject* m = PyModule_Create(&module);
    if (!m) return NULL;
    Py_INCREF(&QueryType);
    if (PyModule_AddObject(m, "Query", (PyObject*)&QueryType) < 0) {
        Py_DECREF(&QueryType);
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
