// Independent client of the agent's "exec" and "login" services, built on the Go reference
// libraries (hashicorp/yamux, vmihailenco/msgpack). It connects to the agent's local socket.
//
//	agent-client exec <socket> <script>   prints "RESULT <q>" and "ERROR <q>" (Go-quoted)
//	agent-client login <socket> <input>   opens WINDOW (40x120) and PIPE, types <input>,
//	                                       prints everything the terminal wrote back
package main

import (
	"crypto/sha256"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/vmihailenco/msgpack/v5"
)

type execReq struct {
	Name string
	Cmd  string
}

type execRes struct {
	Result string
	Error  string
}

type loginReq struct {
	User string
	Pwd  string
}

type windowSize struct {
	Rows uint16
	Cols uint16
	X    uint16
	Y    uint16
}

func indicator(service string) []byte {
	d := sha256.Sum256([]byte(service))
	return d[:4]
}

func writeFrame(w io.Writer, b []byte) error {
	out := make([]byte, 4+len(b))
	binary.BigEndian.PutUint32(out, uint32(len(b)))
	copy(out[4:], b)
	_, err := w.Write(out)
	return err
}

func writeObject(w io.Writer, v interface{}) error {
	b, err := msgpack.Marshal(v)
	if err != nil {
		return err
	}
	return writeFrame(w, b)
}

func readFrame(r io.Reader) ([]byte, error) {
	var l [4]byte
	if _, err := io.ReadFull(r, l[:]); err != nil {
		return nil, err
	}
	b := make([]byte, binary.BigEndian.Uint32(l[:]))
	_, err := io.ReadFull(r, b)
	return b, err
}

func open(sock, service string) (net.Conn, error) {
	c, err := net.Dial("unix", sock)
	if err != nil {
		return nil, err
	}
	if _, err := c.Write(indicator(service)); err != nil {
		c.Close()
		return nil, err
	}
	return c, nil
}

func runExec(sock, script string) error {
	c, err := open(sock, "exec")
	if err != nil {
		return err
	}
	defer c.Close()
	if err := writeObject(c, execReq{Name: "go", Cmd: script}); err != nil {
		return err
	}
	b, err := readFrame(c)
	if err != nil {
		return err
	}
	var res execRes
	if err := msgpack.Unmarshal(b, &res); err != nil {
		return err
	}
	fmt.Printf("RESULT %q\nERROR %q\n", res.Result, res.Error)
	return nil
}

func runLogin(sock, input string) error {
	c, err := open(sock, "login")
	if err != nil {
		return err
	}
	defer c.Close()
	if err := writeObject(c, loginReq{User: "op", Pwd: "x"}); err != nil {
		return err
	}
	sess, err := yamux.Client(c, yamux.DefaultConfig())
	if err != nil {
		return err
	}
	defer sess.Close()
	win, err := sess.Open()
	if err != nil {
		return err
	}
	if err := writeFrame(win, []byte("WINDOW")); err != nil {
		return err
	}
	if err := writeObject(win, windowSize{Rows: 40, Cols: 120}); err != nil {
		return err
	}
	// The size must be there before the shell starts.
	time.Sleep(200 * time.Millisecond)
	pipe, err := sess.Open()
	if err != nil {
		return err
	}
	if err := writeFrame(pipe, []byte("PIPE")); err != nil {
		return err
	}
	if _, err := pipe.Write([]byte(input)); err != nil {
		return err
	}
	pipe.SetReadDeadline(time.Now().Add(30 * time.Second))
	out, err := io.ReadAll(pipe)
	os.Stdout.Write(out)
	if err != nil && err != io.EOF {
		return err
	}
	return nil
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: agent-client exec|login <socket> <text>")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "exec":
		err = runExec(os.Args[2], os.Args[3])
	case "login":
		err = runLogin(os.Args[2], os.Args[3])
	default:
		err = fmt.Errorf("unknown mode %s", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
