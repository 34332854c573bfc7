// Independent peer for the MessagePack interop tests: the Go reference library decodes
// records that the agent encoded and encodes records for the agent to decode.
//
//	msgpack-peer decode   < hex   prints the decoded fields and Go's own encoding of them
//	msgpack-peer encode           prints a known record in map form and in array form
package main

import (
	"bytes"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"sort"
	"strings"
	"time"

	"github.com/vmihailenco/msgpack/v5"
)

type Base struct{ Error string }

type Tag struct{ Key, Value string }

type Wide struct {
	Base
	Small  int8
	Big    int64
	UBig   uint64
	Maybe  *int64
	Data   []byte
	List   []string
	At     time.Time
	Extras map[string]string
	Tags   []Tag
	Flag   bool
}

func describe(w *Wide) string {
	var b strings.Builder
	fmt.Fprintf(&b, "Error=%s\nSmall=%d\nBig=%d\nUBig=%d\n", w.Error, w.Small, w.Big, w.UBig)
	if w.Maybe == nil {
		b.WriteString("Maybe=nil\n")
	} else {
		fmt.Fprintf(&b, "Maybe=%d\n", *w.Maybe)
	}
	fmt.Fprintf(&b, "Data=%x\nList=%s\nAt=%d\n", w.Data, strings.Join(w.List, ","), w.At.UnixNano())
	keys := make([]string, 0, len(w.Extras))
	for k := range w.Extras {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	for _, k := range keys {
		fmt.Fprintf(&b, "Extras.%s=%s\n", k, w.Extras[k])
	}
	for _, t := range w.Tags {
		fmt.Fprintf(&b, "Tag=%s:%s\n", t.Key, t.Value)
	}
	fmt.Fprintf(&b, "Flag=%v\n", w.Flag)
	return b.String()
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("usage: msgpack-peer decode|encode"))
	}
	switch os.Args[1] {
	case "decode":
		in, err := io.ReadAll(os.Stdin)
		if err != nil {
			fail(err)
		}
		raw, err := hex.DecodeString(strings.TrimSpace(string(in)))
		if err != nil {
			fail(err)
		}
		var w Wide
		if err := msgpack.Unmarshal(raw, &w); err != nil {
			fail(err)
		}
		fmt.Print(describe(&w))
		out, err := msgpack.Marshal(&w)
		if err != nil {
			fail(err)
		}
		fmt.Printf("reencoded=%x\n", out)
	case "encode":
		maybe := int64(-7)
		w := Wide{
			Base:   Base{Error: "remote error: boom"},
			Small:  -3,
			Big:    -1 << 40,
			UBig:   1<<64 - 1,
			Maybe:  &maybe,
			Data:   []byte{0, 1, 254, 255},
			List:   []string{"a", "b"},
			At:     time.Unix(1700000000, 123456789),
			Extras: map[string]string{"k1": "v1", "k2": "v2"},
			Tags:   []Tag{{"env", "prod"}},
			Flag:   true,
		}
		m, err := msgpack.Marshal(&w)
		if err != nil {
			fail(err)
		}
		var buf bytes.Buffer
		enc := msgpack.NewEncoder(&buf)
		enc.UseArrayEncodedStructs(true)
		if err := enc.Encode(&w); err != nil {
			fail(err)
		}
		fmt.Printf("map=%x\narray=%x\n", m, buf.Bytes())
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}
