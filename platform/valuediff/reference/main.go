// Command valuediff writes the cases of the value layer's differential test
// and answers them with Go's standard library.
//
//	valuediff gen values > values.cases   (JSON, fmt, Quote, floats, durations)
//	valuediff gen time > time.cases       (time formatting and parsing)
//	valuediff run < cases > answers
//
// A case is one line of tab-separated fields: a kind, then its operands,
// texts in hexadecimal. An answer is one line, bytes outside printable ASCII
// (and the backslash) written as \xNN.
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"math/rand"
	"os"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"

	"valuediff/diffrec"
)

const seed = 20190802

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: valuediff gen values|time | run")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "gen":
		w := bufio.NewWriter(os.Stdout)
		g := &gen{r: rand.New(rand.NewSource(seed)), w: w}
		if len(os.Args) > 2 && os.Args[2] == "time" {
			g.timeCases()
		} else {
			g.valueCases()
		}
		w.Flush()
	case "run":
		run()
	default:
		os.Exit(2)
	}
}

// ---- answering ---------------------------------------------------------------

func esc(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c >= 0x20 && c < 0x7f && c != '\\' {
			b.WriteByte(c)
		} else {
			fmt.Fprintf(&b, "\\x%02x", c)
		}
	}
	return b.String()
}

func unhex(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func errText(err error) string {
	if err == nil {
		return "<nil>"
	}
	var se *json.SyntaxError
	if errors.As(err, &se) {
		return fmt.Sprintf("%s @%d", err, se.Offset)
	}
	return err.Error()
}

func marshalText(v interface{}) string {
	b, err := json.Marshal(v)
	if err != nil {
		return "marshal: " + err.Error()
	}
	return string(b)
}

func run() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for in.Scan() {
		f := strings.Split(in.Text(), "\t")
		w.WriteString(esc(answer(f)))
		w.WriteByte('\n')
	}
}

func newTarget(name string) interface{} {
	switch name {
	case "outer":
		return new(diffrec.Outer)
	case "inner":
		return new(diffrec.Inner)
	case "string":
		return new(string)
	case "int64":
		return new(int64)
	case "int16":
		return new(int16)
	case "uint8":
		return new(uint8)
	case "uint64":
		return new(uint64)
	case "int":
		return new(int)
	case "uint":
		return new(uint)
	case "int32":
		return new(int32)
	case "uint32":
		return new(uint32)
	case "float64":
		return new(float64)
	case "float32":
		return new(float32)
	case "bool":
		return new(bool)
	case "strings":
		return new([]string)
	case "bytes":
		return new([]byte)
	case "items":
		return new([]diffrec.Inner)
	case "map":
		return new(map[string]string)
	case "any":
		return new(interface{})
	case "dur":
		return new(time.Duration)
	case "time":
		return new(time.Time)
	}
	panic("unknown target " + name)
}

func answer(f []string) string {
	switch f[0] {
	case "unmarshal":
		v := newTarget(f[1])
		err := json.Unmarshal([]byte(unhex(f[2])), v)
		return errText(err) + "\t" + marshalText(v)
	case "decode":
		v := newTarget(f[1])
		dec := json.NewDecoder(strings.NewReader(unhex(f[2])))
		err := dec.Decode(v)
		if err != nil {
			return errText(err) + "\t" + marshalText(v)
		}
		return fmt.Sprintf("<nil>\t%s\t%d", marshalText(v), dec.InputOffset())
	case "mstr":
		return marshalText(unhex(f[1]))
	case "mf64":
		u, _ := strconv.ParseUint(f[1], 16, 64)
		return marshalText(math.Float64frombits(u))
	case "mf32":
		u, _ := strconv.ParseUint(f[1], 16, 32)
		return marshalText(math.Float32frombits(uint32(u)))
	case "quote":
		return strconv.Quote(unhex(f[1]))
	case "printable":
		lo, _ := strconv.ParseInt(f[1], 16, 32)
		hi, _ := strconv.ParseInt(f[2], 16, 32)
		return printable(rune(lo), rune(hi))
	case "fmt":
		args := make([]interface{}, 0, len(f)-2)
		for _, a := range f[2:] {
			args = append(args, fmtArg(a))
		}
		return fmt.Sprintf(unhex(f[1]), args...)
	case "dparse":
		d, err := time.ParseDuration(unhex(f[1]))
		if err != nil {
			return err.Error()
		}
		return fmt.Sprintf("%d %s", int64(d), d)
	case "dstr":
		n, _ := strconv.ParseInt(f[1], 10, 64)
		return time.Duration(n).String()
	case "tfmt":
		sec, _ := strconv.ParseInt(f[1], 10, 64)
		nsec, _ := strconv.ParseInt(f[2], 10, 64)
		t := time.Unix(sec, nsec)
		layout := unhex(f[3])
		return t.Format(layout) + "\t" + t.UTC().Format(layout) + "\t" + t.String()
	case "tparse":
		t, err := time.Parse(unhex(f[1]), unhex(f[2]))
		if err != nil {
			return err.Error()
		}
		name, off := t.Zone()
		return fmt.Sprintf("%s %s %d", t.Format(time.RFC3339Nano), name, off)
	}
	return "unknown case " + f[0]
}

// The runs of code points in [lo, hi) that Quote leaves as they are, as
// "first-last" in hexadecimal.
func printable(lo, hi rune) string {
	var b strings.Builder
	start := rune(-1)
	for r := lo; r <= hi; r++ {
		raw := r < hi && strconv.Quote(string(r)) == "\""+string(r)+"\""
		if raw && start < 0 {
			start = r
		} else if !raw && start >= 0 {
			fmt.Fprintf(&b, "%x-%x ", start, r-1)
			start = -1
		}
	}
	return b.String()
}

func splitList(s string) []string {
	if s == "" {
		return nil
	}
	return strings.Split(s, ",")
}

func fmtArg(a string) interface{} {
	kind, p, _ := strings.Cut(a, ":")
	switch kind {
	case "s":
		return unhex(p)
	case "i":
		n, _ := strconv.ParseInt(p, 10, 64)
		return int(n)
	case "u":
		n, _ := strconv.ParseUint(p, 10, 64)
		return uint(n)
	case "i32":
		n, _ := strconv.ParseInt(p, 10, 32)
		return int32(n)
	case "u32":
		n, _ := strconv.ParseUint(p, 10, 32)
		return uint32(n)
	case "i8":
		n, _ := strconv.ParseInt(p, 10, 8)
		return int8(n)
	case "i64":
		n, _ := strconv.ParseInt(p, 10, 64)
		return n
	case "u8":
		n, _ := strconv.ParseUint(p, 10, 8)
		return uint8(n)
	case "u16":
		n, _ := strconv.ParseUint(p, 10, 16)
		return uint16(n)
	case "u64":
		n, _ := strconv.ParseUint(p, 10, 64)
		return n
	case "b":
		return p == "1"
	case "f64":
		u, _ := strconv.ParseUint(p, 16, 64)
		return math.Float64frombits(u)
	case "f32":
		u, _ := strconv.ParseUint(p, 16, 32)
		return math.Float32frombits(uint32(u))
	case "nil":
		return nil
	case "err":
		return errors.New(unhex(p))
	case "ls":
		var l []string
		for _, e := range splitList(p) {
			l = append(l, unhex(e))
		}
		return l
	case "li":
		var l []int
		for _, e := range splitList(p) {
			n, _ := strconv.Atoi(e)
			l = append(l, n)
		}
		return l
	case "le":
		var l []error
		for _, e := range splitList(p) {
			if e == "~" {
				l = append(l, nil)
			} else {
				l = append(l, errors.New(unhex(e)))
			}
		}
		return l
	case "by":
		return []byte(unhex(p))
	case "rec":
		l := splitList(p)
		return diffrec.Inner{Cn: unhex(l[0]), Fdn: unhex(l[1])}
	case "prec":
		l := splitList(p)
		return &diffrec.Inner{Cn: unhex(l[0]), Fdn: unhex(l[1])}
	case "nilp":
		return (*diffrec.Inner)(nil)
	case "fail":
		l := splitList(p)
		r := diffrec.Failure{Op: unhex(l[0])}
		if l[1] != "~" {
			r.Err = errors.New(unhex(l[1]))
		}
		return r
	case "m":
		m := map[string]int{}
		for _, e := range splitList(p) {
			k, v, _ := strings.Cut(e, "=")
			n, _ := strconv.Atoi(v)
			m[unhex(k)] = n
		}
		return m
	case "dur":
		n, _ := strconv.ParseInt(p, 10, 64)
		return time.Duration(n)
	case "nopt":
		switch p {
		case "str":
			return (*string)(nil)
		case "rec":
			return (*diffrec.Inner)(nil)
		case "ls":
			return []string(nil)
		case "m":
			return map[string]int(nil)
		case "by":
			return []byte(nil)
		case "dur":
			return (*time.Duration)(nil)
		}
	case "opt":
		var o diffrec.Opt
		if p != "~" {
			o.Tags = []string{}
			for _, e := range splitList(p) {
				o.Tags = append(o.Tags, unhex(e))
			}
		}
		return o
	}
	panic("unknown argument " + a)
}

// ---- generating --------------------------------------------------------------

type gen struct {
	r *rand.Rand
	w *bufio.Writer
}

func (g *gen) emit(fields ...string) {
	g.w.WriteString(strings.Join(fields, "\t"))
	g.w.WriteByte('\n')
}

func hx(s string) string { return hex.EncodeToString([]byte(s)) }

func (g *gen) pick(l ...string) string { return l[g.r.Intn(len(l))] }

func (g *gen) valueCases() {
	g.handPicked()
	for i := 0; i < 6000; i++ {
		g.jsonCase()
	}
	for i := 0; i < 1500; i++ {
		g.repeatedList()
	}
	for i := 0; i < 1500; i++ {
		g.emit("mstr", hx(g.text(12, true)))
	}
	for i := 0; i < 1500; i++ {
		bits := g.floatBits()
		g.emit("mf64", strconv.FormatUint(bits, 16))
		g.emit("mf32", strconv.FormatUint(uint64(math.Float32bits(float32(math.Float64frombits(bits)))), 16))
	}
	for i := 0; i < 1500; i++ {
		g.emit("quote", hx(g.text(10, false)))
	}
	// Every code point, by planes.
	for lo := 0; lo < 0x110000; lo += 0x10000 {
		g.emit("printable", strconv.FormatInt(int64(lo), 16), strconv.FormatInt(int64(lo+0x10000), 16))
	}
	g.runeVerbs()
	for i := 0; i < 5000; i++ {
		g.fmtCase()
	}
	g.integerFlags()
	for i := 0; i < 1500; i++ {
		g.emit("dparse", hx(g.durationText()))
		g.emit("dstr", strconv.FormatInt(g.durationNs(), 10))
	}
	g.durationLimits()
}

// Each unit at the ends of the range: the largest count of it, one more and
// one less, with each sign, alone and after a part that fills the rest.
func (g *gen) durationLimits() {
	units := []struct {
		name string
		ns   uint64
	}{{"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}}
	for _, u := range units {
		top := uint64(1<<63) / u.ns
		for _, n := range []uint64{top - 1, top, top + 1} {
			for _, sign := range []string{"", "-", "+"} {
				g.emit("dparse", hx(sign+strconv.FormatUint(n, 10)+u.name))
				rest := uint64(1<<63) - n*u.ns
				g.emit("dparse", hx(sign+strconv.FormatUint(n, 10)+u.name+strconv.FormatUint(rest, 10)+"ns"))
			}
		}
	}
	for _, n := range []int64{math.MinInt64, math.MinInt64 + 1, math.MaxInt64} {
		s := time.Duration(n).String()
		g.emit("dparse", hx(s))
		g.emit("dparse", hx(strings.TrimPrefix(s, "-")))
	}
}

func (g *gen) handPicked() {
	for _, c := range []struct{ target, body string }{
		{"outer", `{"id":"x","id":1}`},
		{"outer", `{"res":{"cn":"a"},"res":{"fdn":"b"}}`},
		{"outer", `{"items":[{"cn":"a","fdn":"b"},{"cn":"c"}],"items":[{"cn":"d"}]}`},
		{"outer", `{"tags":["x","y"],"tags":["z"],"tags":["p",null]}`},
		{"outer", `{"tags":["x","y"],"tags":[],"tags":["p",null]}`},
		{"outer", `{"tags":["x","y"],"tags":null,"tags":["p",null]}`},
		{"outer", `{"key":[1,2,3],"key":"AQ==","key":[7,null,null]}`},
		{"outer", `{"res":[1]}`},
		{"outer", `[]`},
		{"outer", `"text"`},
		{"outer", `{"name":"\`},
		{"outer", `tru`},
		{"outer", `-`},
		{"outer", `{"key":"AQ"}`},
		{"outer", `{"key":"AQIDBA"}`},
		{"outer", `{"key":"AQ="}`},
		{"outer", "{\"\u212Aey\":\"AQ==\"}"},
		{"outer", "{\"\u017fize\":\"x\",\"\u017fmall\":3}"},
		{"outer", `{"when":"2021-03-04T05:06:07.5+01:00"}`},
		{"outer", `{"when":5}`},
		{"outer", `{"when":"2021-03-04"}`},
		{"outer", `{"wait":"1s"}`},
		{"outer", `{"small":256,"count":1.0,"ratio":1e400,"f32":3.5e38}`},
		{"outer", `{"extra":[1e400]}`},
		{"outer", `{"total":9223372036854775807,"uses":18446744073709551615,"index":4294967295,"delta":-2147483648}`},
		{"outer", `{"total":-9223372036854775809}`},
		{"outer", `{"uses":-1}`},
		{"outer", `{"index":4294967296}`},
		{"outer", `{"delta":2147483648}`},
		{"any", strings.Repeat("[", 10000) + strings.Repeat("]", 10000)},
		{"any", strings.Repeat("[", 10001) + strings.Repeat("]", 10001)},
		{"any", strings.Repeat(`{"a":`, 10001)},
		{"time", `"10000-01-01T00:00:00Z"`},
	} {
		g.emit("unmarshal", c.target, hx(c.body))
		g.emit("decode", c.target, hx(c.body))
	}
	g.emit("fmt", hx("%s %v %d"), "fail:"+hx("a")+",~", "le:~", "li:")
}

// ---- texts

// A rune from every region of the code space, invalid bytes included.
func (g *gen) rune(all bool) string {
	switch g.r.Intn(10) {
	case 0, 1, 2:
		return string(rune(0x20 + g.r.Intn(0x5f)))
	case 3:
		return string(rune(g.r.Intn(0x20)))
	case 4:
		return g.pick("<", ">", "&", "\"", "\\", "\u2028", "\u2029", "\x7f", "\u00a0", "\u00ad", "\ufeff", "\u200b")
	case 5:
		if all {
			return string([]byte{byte(0x80 + g.r.Intn(0x80))}) + "a"
		}
		return string(rune(0x80 + g.r.Intn(0x180)))
	case 6:
		// Ranges whose characters are all assigned and printable.
		lo := []rune{0x0400, 0x4E00, 0x1F600, 0xAC00, 0x0E01}
		n := []int{0x100, 0x5000, 0x50, 0x2B00, 0x2E}
		k := g.r.Intn(len(lo))
		return string(lo[k] + rune(g.r.Intn(n[k])))
	case 7:
		if all {
			return string(rune(g.r.Intn(0x110000)))
		}
		return g.pick("\ue000", "\U000F0000", "\ufffe", "\U0010FFFF", "\ufffd", "\u0085")
	case 8:
		return string([]byte{byte(0x80 + g.r.Intn(0x80))}) + "a"
	default:
		// Followed by a letter, so that no following byte completes them.
		return g.pick("\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82", "\xf0\x9f\x98") + "a"
	}
}

// Random text; any: every code point (only JSON writing takes them all).
func (g *gen) text(max int, any bool) string {
	n := g.r.Intn(max + 1)
	var b strings.Builder
	for i := 0; i < n; i++ {
		b.WriteString(g.rune(any))
	}
	return b.String()
}

// ---- JSON

var targets = []string{"outer", "outer", "outer", "inner", "string", "int64", "int16", "uint8", "uint64",
	"float64", "float32", "bool", "strings", "bytes", "items", "map", "any", "dur", "int", "uint", "int32", "uint32"}

func (g *gen) jsonCase() {
	t := targets[g.r.Intn(len(targets))]
	var body string
	if t == "outer" || t == "inner" {
		body = g.record(t, 0)
	} else {
		body = g.value(t, 0)
	}
	switch g.r.Intn(6) {
	case 0:
		body = body[:g.r.Intn(len(body)+1)]
	case 1:
		i := g.r.Intn(len(body) + 1)
		body = body[:i] + g.pick(" ", ",", "]", "}", ":", "\"", "\\", "x", "\x00", "\xff", "0", "\n") + body[i:]
	case 2:
		body = " " + body + g.pick("", " ", " x", "{}", "\n1")
	}
	g.emit(g.pick("unmarshal", "decode"), t, hx(body))
}

var outerKeys = []string{"id", "res", "count", "small", "level", "ratio", "f32", "flag", "tags", "nums", "key",
	"note", "attrs", "extra", "items", "ptr", "wait", "size", "Secret", "-", "unknown", "labels", "meta", "blob",
	"total", "uses", "index", "delta"}

var fieldKind = map[string]string{
	"id": "string", "count": "int64", "small": "uint8", "level": "uint16", "ratio": "float64",
	"f32": "float32", "flag": "bool", "tags": "strings", "nums": "int32s", "key": "bytes", "note": "string",
	"attrs": "imap", "extra": "any", "items": "items", "wait": "int64", "size": "string", "Secret": "string",
	"-": "string", "unknown": "any", "cn": "string", "fdn": "string", "res": "inner", "ptr": "inner",
	"labels": "strings", "meta": "map", "blob": "bytes", "total": "int64", "uses": "int64", "index": "int64",
	"delta": "int64",
}

// A key as it may come: exact, in another case, with the Kelvin sign or long s.
func (g *gen) key(k string) string {
	switch g.r.Intn(5) {
	case 0:
		return strings.ToUpper(k)
	case 1:
		var b strings.Builder
		for _, c := range k {
			if g.r.Intn(2) == 0 {
				b.WriteString(strings.ToUpper(string(c)))
			} else {
				b.WriteRune(c)
			}
		}
		return b.String()
	case 2:
		k = strings.ReplaceAll(k, "k", "\u212a")
		k = strings.ReplaceAll(k, "s", "\u017f")
		return strings.ReplaceAll(k, "i", "\u0131")
	}
	return k
}

// One list key given two to five times, in any case, with lists of any
// length whose elements may be null or of the wrong kind.
func (g *gen) repeatedList() {
	k := g.pick("tags", "nums", "key", "items", "labels", "blob")
	parts := []string{}
	for n := 2 + g.r.Intn(4); n > 0; n-- {
		var v string
		switch g.r.Intn(8) {
		case 0:
			v = g.pick("null", "[]", `"x"`, "{}")
		case 1:
			v = "[" + strings.Repeat("null,", g.r.Intn(6)) + "null]"
		default:
			v = g.value(fieldKind[k], 1)
		}
		parts = append(parts, g.jsonString(g.key(k))+":"+v)
	}
	if g.r.Intn(3) == 0 {
		parts = append(parts, `"res":{"cn":"c"}`)
	}
	g.emit(g.pick("unmarshal", "decode"), "outer", hx("{"+strings.Join(parts, ",")+"}"))
}

func (g *gen) record(kind string, depth int) string {
	keys := outerKeys
	if kind == "inner" {
		keys = []string{"cn", "fdn", "CN", "x"}
	}
	n := g.r.Intn(6)
	parts := make([]string, 0, n)
	for i := 0; i < n; i++ {
		k := keys[g.r.Intn(len(keys))]
		vk := fieldKind[strings.ToLower(k)]
		if vk == "" {
			vk = "string"
		}
		var v string
		if g.r.Intn(5) == 0 {
			v = g.value(g.pick("string", "int64", "bool", "any", "strings", "inner", "null"), depth+1)
		} else {
			v = g.value(vk, depth+1)
		}
		parts = append(parts, g.jsonString(g.key(k))+":"+v)
	}
	return "{" + strings.Join(parts, g.pick(",", ", ", " ,\n")) + "}"
}

func (g *gen) jsonString(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for _, c := range s {
		switch {
		case c == '"' || c == '\\':
			b.WriteByte('\\')
			b.WriteRune(c)
		case c < 0x20:
			fmt.Fprintf(&b, "\\u%04x", c)
		case g.r.Intn(8) == 0 && c < 0x10000:
			fmt.Fprintf(&b, "\\u%04X", c)
		default:
			b.WriteRune(c)
		}
	}
	b.WriteByte('"')
	return b.String()
}

func (g *gen) number() string {
	return g.pick("0", "-0", "1", "-1", "255", "256", "65535", "65536", "2147483647", "2147483648",
		"-2147483649", "9223372036854775807", "9223372036854775808", "18446744073709551615",
		"18446744073709551616", "1.0", "1.5", "-2.25e3", "1e3", "1E-7", "1e400", "-1e400", "3.4e38", "3.5e38",
		"1e-400", "0.1", "123456789.123456789", strconv.Itoa(g.r.Intn(100000)-50000),
		strconv.FormatFloat(g.r.NormFloat64()*math.Pow(10, float64(g.r.Intn(40)-20)), 'g', -1, 64))
}

func (g *gen) value(kind string, depth int) string {
	if depth > 3 {
		kind = g.pick("string", "int64", "null")
	}
	switch kind {
	case "null":
		return "null"
	case "string":
		if g.r.Intn(3) == 0 {
			// Raw bytes and escapes the encoder would not write.
			return "\"" + g.pick("\\ud83d\\ude00", "\\ud800", "\\udc00\\ud800", "\\u00e9", "\xff", "\xe2\x82",
				"\\/", "\\b\\f\\n\\r\\t", "\\u0000", "\xed\xa0\x80") + "\""
		}
		return g.jsonString(g.text(6, true))
	case "int64", "uint8", "uint16", "int16", "uint64", "float64", "float32", "int", "uint", "int32", "uint32":
		return g.number()
	case "bool":
		return g.pick("true", "false")
	case "strings", "int32s", "items":
		n := g.r.Intn(4)
		el := map[string]string{"strings": "string", "int32s": "int64", "items": "inner"}[kind]
		parts := make([]string, 0, n)
		for i := 0; i < n; i++ {
			if g.r.Intn(6) == 0 {
				parts = append(parts, g.value(g.pick("string", "int64", "null", "bool"), depth+1))
			} else {
				parts = append(parts, g.value(el, depth+1))
			}
		}
		return "[" + strings.Join(parts, ",") + "]"
	case "bytes":
		if g.r.Intn(4) == 0 {
			return g.value("int32s", depth)
		}
		b := make([]byte, g.r.Intn(7))
		g.r.Read(b)
		s := base64Std(b)
		switch g.r.Intn(4) {
		case 0:
			i := g.r.Intn(len(s) + 1)
			s = s[:i] + g.pick("=", "==", "!", "\\n", "\\r\\n", "-", "_") + s[i:]
		case 1:
			s = s[:g.r.Intn(len(s)+1)]
		}
		return "\"" + s + "\""
	case "imap", "map":
		n := g.r.Intn(4)
		parts := make([]string, 0, n)
		for i := 0; i < n; i++ {
			v := g.number()
			if kind == "map" || g.r.Intn(5) == 0 {
				v = g.value(g.pick("string", "string", "int64", "null"), depth+1)
			}
			parts = append(parts, g.jsonString(g.pick("a", "b", "A", "\u00e9"))+":"+v)
		}
		return "{" + strings.Join(parts, ",") + "}"
	case "inner":
		return g.record("inner", depth)
	case "any", "dur":
		if kind == "dur" {
			return g.number()
		}
		switch g.r.Intn(4) {
		case 0:
			return g.record("inner", depth)
		case 1:
			return g.value("strings", depth)
		case 2:
			return g.value(g.pick("string", "bool", "null"), depth)
		}
		return g.number()
	}
	return g.value("string", depth)
}

func base64Std(b []byte) string {
	const a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
	var out bytes.Buffer
	for i := 0; i < len(b); i += 3 {
		var v uint32
		n := len(b) - i
		if n > 3 {
			n = 3
		}
		for j := 0; j < 3; j++ {
			v <<= 8
			if j < n {
				v |= uint32(b[i+j])
			}
		}
		for j := 0; j < 4; j++ {
			if j <= n {
				out.WriteByte(a[(v>>(18-6*j))&63])
			} else {
				out.WriteByte('=')
			}
		}
	}
	return out.String()
}

// ---- floats

func (g *gen) floatBits() uint64 {
	switch g.r.Intn(4) {
	case 0:
		return g.r.Uint64()
	case 1:
		return math.Float64bits(float64(g.r.Intn(2000000)-1000000) / math.Pow(10, float64(g.r.Intn(12))))
	case 2:
		return math.Float64bits(g.pickFloat())
	}
	return math.Float64bits(g.r.NormFloat64() * math.Pow(10, float64(g.r.Intn(60)-30)))
}

func (g *gen) pickFloat() float64 {
	l := []float64{0, math.Copysign(0, -1), 1e21, 1e20, 999999999999999999999, 1e-6, 9.99999e-7, 1e-7,
		math.MaxFloat64, math.SmallestNonzeroFloat64, math.MaxFloat32, 0.1, 1.0 / 3, 100, 1e6, 123456789,
		math.Inf(1), math.NaN(), 5e-324, 2.5, -0.5}
	return l[g.r.Intn(len(l))]
}

// ---- fmt

type argGen struct {
	arg   string
	verbs string
}

func (g *gen) fmtArgOf() argGen {
	short := func() string { return hx(g.text(4, false)) }
	switch g.r.Intn(20) {
	case 0:
		return argGen{"s:" + short(), "vsqxXdt"}
	case 1:
		switch g.r.Intn(4) {
		case 0:
			return argGen{"i:" + strconv.FormatInt(g.r.Int63()-g.r.Int63(), 10), "vdxXobsT"}
		case 1:
			return argGen{"u:" + strconv.FormatUint(g.r.Uint64(), 10), "vdxXsT"}
		case 2:
			return argGen{"i32:" + strconv.Itoa(int(g.r.Int31())-g.r.Intn(1<<31)), "vdxsT"}
		case 3:
			return argGen{"u32:" + strconv.FormatUint(uint64(g.r.Uint32()), 10), "vdxsT"}
		}
		return argGen{"i:" + strconv.Itoa(int(g.r.Int31())-g.r.Intn(1<<31)), "vdxXobcqUs"}
	case 2:
		return argGen{"i64:" + strconv.FormatInt(g.r.Int63()-g.r.Int63(), 10), "vdxXob"}
	case 3:
		return argGen{"u8:" + strconv.Itoa(g.r.Intn(256)), "vdxXobcq"}
	case 4:
		return argGen{"u64:" + strconv.FormatUint(g.r.Uint64(), 10), "vdxX"}
	case 5:
		return argGen{"b:" + strconv.Itoa(g.r.Intn(2)), "vtds"}
	case 6:
		return argGen{"f64:" + strconv.FormatUint(g.floatBits(), 16), "veEfFgGd"}
	case 7:
		return argGen{"nil:", "vsdT"}
	case 8:
		return argGen{"err:" + short(), "vsq"}
	case 9:
		return argGen{"ls:" + strings.Join([]string{short(), short()}[:g.r.Intn(3)], ","), "vsqdT"}
	case 10:
		return argGen{"li:" + strings.Join([]string{"1", "-20", "300"}[:g.r.Intn(4)], ","), "vdxsT"}
	case 11:
		return argGen{"le:" + strings.Join([]string{"~", short()}[:1+g.r.Intn(2)], ","), "vs"}
	case 12:
		return argGen{"by:" + short(), "vsqxXdT"}
	case 13:
		return argGen{"rec:" + short() + "," + short(), "vsdqT"}
	case 14:
		return argGen{"prec:" + short() + "," + short(), "vsdT"}
	case 15:
		return argGen{"fail:" + short() + "," + g.pick("~", short()), "vs"}
	case 16:
		return argGen{"m:" + hx("b") + "=2," + hx("a") + "=-1", "vdT"}
	case 17:
		return argGen{"nopt:" + g.pick("str", "rec", "ls", "m", "by", "dur"), "vsdqxXpT"}
	case 18:
		return argGen{"opt:" + g.pick("~", "", short(), short()+","+short()), "vsdqxT"}
	}
	return argGen{"dur:" + strconv.FormatInt(g.durationNs(), 10), "vsdT"}
}

func (g *gen) fmtCase() {
	n := 1 + g.r.Intn(3)
	var format strings.Builder
	var args []string
	for i := 0; i < n; i++ {
		a := g.fmtArgOf()
		format.WriteString(g.pick("", "x=", " ", "[", "ü"))
		format.WriteByte('%')
		sharp := false
		for _, fl := range "+-# 0" {
			if g.r.Intn(7) == 0 {
				format.WriteRune(fl)
				sharp = sharp || fl == '#'
			}
		}
		if g.r.Intn(3) == 0 {
			format.WriteString(strconv.Itoa(g.r.Intn(12)))
		}
		if g.r.Intn(3) == 0 {
			format.WriteString("." + strconv.Itoa(g.r.Intn(6)))
		}
		verb := a.verbs[g.r.Intn(len(a.verbs))]
		if verb == 'v' && sharp {
			verb = 's' // %#v is Go syntax, which the value layer does not write
		}
		format.WriteByte(verb)
		args = append(args, a.arg)
	}
	switch g.r.Intn(8) {
	case 0:
		args = args[:len(args)-1]
	case 1:
		args = append(args, g.pick("i:7", "s:"+hx("x")))
	case 2:
		format.WriteString(g.pick("%", "%%", "%!"))
	}
	g.emit(append([]string{"fmt", hx(format.String())}, args...)...)
}

// Every integer verb with every set of flags, with and without a width and
// a precision, on zero and on a small value of each sign.
func (g *gen) integerFlags() {
	for _, arg := range []string{"i:0", "u8:0", "i64:0", "i:7", "i64:-7"} {
		for _, verb := range "vdxXobOcqU" {
			for set := 0; set < 32; set++ {
				if verb == 'v' && set&4 != 0 {
					continue // %#v is Go syntax
				}
				var flags strings.Builder
				for k, fl := range "+-# 0" {
					if set&(1<<k) != 0 {
						flags.WriteRune(fl)
					}
				}
				for _, wp := range []string{"", ".0", ".2", "4", "4.0", "4.2"} {
					g.emit("fmt", hx("%"+flags.String()+wp+string(verb)), arg)
				}
			}
		}
	}
}

// The verbs that quote a single character, on code points whose class
// changed after Unicode 13.0 and on their neighbours.
func (g *gen) runeVerbs() {
	for _, r := range []int{0x9ffd, 0x9ffc, 0x9fff, 0x1fae0, 0x1fad6, 0x1fad7, 0x0870, 0x08be, 0x0c5d, 0x1b4c,
		0x2e5d, 0x31bb, 0x4dbf, 0x2a6de, 0x2a6df, 0x2b739, 0x2ebe0, 0x2ebe1, 0x3134a, 0x3134b, 0x1f6dd, 0x1faf8} {
		for _, f := range []string{"%q", "%+q", "%#U", "%c"} {
			g.emit("fmt", hx(f), "i:"+strconv.Itoa(r))
		}
		g.emit("quote", hx(string(rune(r))))
		g.emit("fmt", hx("%q %+q %x"), "s:"+hx(string(rune(r))), "s:"+hx(string(rune(r))), "s:"+hx(string(rune(r))))
	}
}

// ---- durations

func (g *gen) durationNs() int64 {
	switch g.r.Intn(4) {
	case 0:
		return g.r.Int63() - g.r.Int63()
	case 1:
		return int64(g.r.Intn(2000000)) - 1000000
	case 2:
		return []int64{0, 1, 999, 1000, 1000000, 1e9, 60e9, 3600e9, math.MaxInt64, math.MinInt64, -1}[g.r.Intn(11)]
	}
	return int64(g.r.Intn(100000)) * []int64{1, 1e3, 1e6, 1e9, 60e9}[g.r.Intn(5)]
}

func (g *gen) durationText() string {
	if g.r.Intn(4) == 0 {
		s := time.Duration(g.durationNs()).String()
		i := g.r.Intn(len(s) + 1)
		return s[:i] + g.pick("", "x", ".", "é", "\n", "\xff", "µ", "us", "h") + s[i:]
	}
	var b strings.Builder
	b.WriteString(g.pick("", "", "-", "+"))
	for k := g.r.Intn(3); k >= 0; k-- {
		b.WriteString(g.pick("0", "1", "12", "1.5", ".5", "9223372036854775807", "9223372036854775808", "2562047", "99999999999", "5."))
		b.WriteString(g.pick("h", "m", "s", "ms", "us", "µs", "μs", "ns", "", "d", "é", "\t"))
	}
	return b.String()
}

// ---- time

var layouts = []string{
	time.RFC3339, time.RFC3339Nano, time.RFC1123, time.RFC1123Z, time.RFC822, time.RFC850, time.ANSIC,
	time.Kitchen, time.Stamp, time.StampMicro, "2006-01-02 15:04:05.000 -0700 MST", "Jan _2 15:04:05",
	"Monday January 2 2006 3:04:05 PM", "2006-01-02T15:04:05.999999999Z07:00", "02/01/06 15:04:05,000",
	"2006-002 15h04", "Mon Jan 2 15:04:05 -07 2006", "-07:00:00 Z0700 Z07", "3:04pm .9", "__2 2006",
	"05.99999999999", "15:04:05,000000000000", "2006-01-02T15:04:05.9999999999Z07:00", "04:05.0000000000 PM",
}

func (g *gen) instant() (int64, int64) {
	switch g.r.Intn(3) {
	case 0:
		return g.r.Int63n(4102444800) - 2208988800, g.r.Int63n(1e9) // 1900 to 2100
	case 1:
		return g.r.Int63n(1e9) + 1e9, int64(g.r.Intn(1000)) * 1e6
	}
	return []int64{0, -1, 1679792400, 1667091600, 1616288400, 253402300799, -62135596800}[g.r.Intn(7)], 0
}

func (g *gen) timeCases() {
	// A fraction's digit count is kept in twelve bits, and wraps.
	for _, n := range []int{4095, 4096, 4097, 4104} {
		for _, d := range "09" {
			layout := "15:04:05." + strings.Repeat(string(d), n)
			g.emit("tfmt", "1616288400", "123456789", hx(layout))
			g.emit("tparse", hx(layout), hx("10:00:00."+strings.Repeat("1", n)))
			g.emit("tparse", hx(layout), hx("10:00:00.123"))
		}
	}
	for i := 0; i < 1200; i++ {
		sec, nsec := g.instant()
		g.emit("tfmt", strconv.FormatInt(sec, 10), strconv.FormatInt(nsec, 10), hx(layouts[g.r.Intn(len(layouts))]))
	}
	for i := 0; i < 1200; i++ {
		sec, nsec := g.instant()
		layout := layouts[g.r.Intn(len(layouts))]
		value := time.Unix(sec, nsec).UTC().Format(layout)
		if g.r.Intn(2) == 0 {
			value = time.Unix(sec, nsec).In(time.FixedZone(g.pick("", "XST", "CET"), (g.r.Intn(49)-24)*1800)).Format(layout)
		}
		if g.r.Intn(3) == 0 && len(value) > 0 {
			j := g.r.Intn(len(value))
			value = value[:j] + g.pick("", "x", "é", "\n", "9", "+", "\x01") + value[j+1:]
		}
		if g.r.Intn(8) == 0 {
			value += g.pick(" ", "junk", "\u00a0")
		}
		if !utf8.ValidString(value) && g.r.Intn(2) == 0 {
			value = strings.ToValidUTF8(value, "?")
		}
		g.emit("tparse", hx(layout), hx(value))
	}
}
