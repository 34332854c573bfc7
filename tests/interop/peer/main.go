// Independent yamux peer for the interop tests, built on the Go reference library.
//
//	peer server          listen on loopback, print "PORT <n>", serve one session
//	peer client <port>   dial, run the client scenario against our server role
//
// Every stream starts with a command as a string frame (4-byte big-endian length, bytes).
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func writeFrame(w io.Writer, s string) error {
	b := make([]byte, 4+len(s))
	binary.BigEndian.PutUint32(b, uint32(len(s)))
	copy(b[4:], s)
	_, err := w.Write(b)
	return err
}

func readFrame(r io.Reader) (string, error) {
	var l [4]byte
	if _, err := io.ReadFull(r, l[:]); err != nil {
		return "", err
	}
	n := binary.BigEndian.Uint32(l[:])
	if n > 1<<20 {
		return "", fmt.Errorf("frame too long: %d", n)
	}
	b := make([]byte, n)
	_, err := io.ReadFull(r, b)
	return string(b), err
}

func randomBytes(n int, seed int64) []byte {
	b := make([]byte, n)
	rand.New(rand.NewSource(seed)).Read(b)
	return b
}

// pattern is the content of "push": byte i is i mod 251.
func pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i % 251)
	}
	return b
}

// xfer: send n bytes while reading until EOF; then report the digest of what arrived,
// the digest of what was sent and the count received.
func xfer(s net.Conn, n int) {
	data := randomBytes(n, int64(n))
	done := make(chan struct{})
	h := sha256.New()
	var got uint64
	go func() {
		c, _ := io.Copy(h, s)
		got = uint64(c)
		close(done)
	}()
	s.Write(data)
	<-done
	sent := sha256.Sum256(data)
	var cnt [8]byte
	binary.BigEndian.PutUint64(cnt[:], got)
	s.Write(h.Sum(nil))
	s.Write(sent[:])
	s.Write(cnt[:])
	s.Close()
}

type server struct {
	sess    *yamux.Session
	release chan struct{}
	once    sync.Once
	resets  chan string
}

func (sv *server) handle(s net.Conn, cmd string) {
	f := strings.Fields(cmd)
	switch f[0] {
	case "echo":
		io.Copy(s, s)
		s.Close()
	case "xfer":
		n, _ := strconv.Atoi(f[1])
		xfer(s, n)
	case "hold":
		<-sv.release
		c, _ := io.Copy(io.Discard, s)
		var cnt [8]byte
		binary.BigEndian.PutUint64(cnt[:], uint64(c))
		s.Write(cnt[:])
		s.Close()
	case "release":
		sv.once.Do(func() { close(sv.release) })
		writeFrame(s, "ok")
		s.Close()
	case "push":
		n, _ := strconv.Atoi(f[1])
		data := pattern(n)
		s.SetWriteDeadline(time.Now().Add(300 * time.Millisecond))
		n1, err := s.Write(data)
		s.SetWriteDeadline(time.Time{})
		errText := "<nil>"
		if err != nil {
			errText = err.Error()
		}
		back, oerr := sv.sess.Open()
		if oerr == nil {
			writeFrame(back, "held "+strconv.Itoa(n1)+" "+errText)
			back.Close()
		}
		s.Write(data[n1:])
		s.Close()
	case "openback":
		k, _ := strconv.Atoi(f[1])
		n, _ := strconv.Atoi(f[2])
		var wg sync.WaitGroup
		errs := make(chan string, k)
		for i := 0; i < k; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				if err := echoCheck(sv.sess, n, int64(i)); err != nil {
					errs <- err.Error()
				}
			}(i)
		}
		wg.Wait()
		close(errs)
		res := "ok"
		for e := range errs {
			res = e
		}
		writeFrame(s, res)
		s.Close()
	case "ping":
		_, err := sv.sess.Ping()
		res := "ok"
		if err != nil {
			res = err.Error()
		}
		writeFrame(s, res)
		s.Close()
	case "goaway":
		res := "ok"
		if err := sv.sess.GoAway(); err != nil {
			res = err.Error()
		}
		writeFrame(s, res)
		s.Close()
	case "expectreset":
		writeFrame(s, "ready")
		_, err := io.Copy(io.Discard, s)
		res := "<nil>"
		if err != nil {
			res = err.Error()
		}
		sv.resets <- res
	case "lastreset":
		writeFrame(s, <-sv.resets)
		s.Close()
	default:
		writeFrame(s, "unknown command "+cmd)
		s.Close()
	}
}

// echoCheck opens a stream, asks the far side to echo n bytes and compares.
func echoCheck(sess *yamux.Session, n int, seed int64) error {
	s, err := sess.Open()
	if err != nil {
		return err
	}
	defer s.Close()
	if err := writeFrame(s, "echo"); err != nil {
		return err
	}
	data := randomBytes(n, seed)
	werr := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		werr <- err
	}()
	// This library version reads EOF once its own side is closed, so the half-close
	// comes only after everything has arrived.
	got := make([]byte, n)
	if _, err := io.ReadFull(s, got); err != nil {
		return err
	}
	if err := <-werr; err != nil {
		return err
	}
	if !bytes.Equal(got, data) {
		return fmt.Errorf("echo mismatch: %d of %d bytes", len(got), n)
	}
	return nil
}

func runServer() error {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	fmt.Printf("PORT %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	conn, err := ln.Accept()
	if err != nil {
		return err
	}
	ln.Close()
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 4
	cfg.KeepAliveInterval = 50 * time.Millisecond
	cfg.ConnectionWriteTimeout = 2 * time.Second
	cfg.LogOutput = os.Stderr
	sess, err := yamux.Server(conn, cfg)
	if err != nil {
		return err
	}
	sv := &server{sess: sess, release: make(chan struct{}), resets: make(chan string, 4)}
	for {
		s, err := sess.Accept()
		if err != nil {
			return nil
		}
		cmd, err := readFrame(s)
		if err != nil {
			s.Close()
			continue
		}
		if cmd == "pauseaccept" {
			// Accept nothing until the stream ends, so that the backlog fills up.
			writeFrame(s, "ok")
			io.Copy(io.Discard, s)
			s.Close()
			continue
		}
		go sv.handle(s, cmd)
	}
}

// ---- client scenario against our server role ----

func call(sess *yamux.Session, cmd string) (string, error) {
	s, err := sess.Open()
	if err != nil {
		return "", err
	}
	defer s.Close()
	if err := writeFrame(s, cmd); err != nil {
		return "", err
	}
	return readFrame(s)
}

func xferCheck(sess *yamux.Session, up, down int, seed int64) error {
	s, err := sess.Open()
	if err != nil {
		return err
	}
	defer s.Close()
	if err := writeFrame(s, fmt.Sprintf("xfer %d %d", down, up)); err != nil {
		return err
	}
	data := randomBytes(up, seed)
	werr := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		werr <- err
	}()
	got := make([]byte, down+72)
	if _, err := io.ReadFull(s, got); err != nil {
		return fmt.Errorf("xfer: %v", err)
	}
	if err := <-werr; err != nil {
		return err
	}
	body, tail := got[:down], got[down:]
	sentDigest := sha256.Sum256(data)
	bodyDigest := sha256.Sum256(body)
	if !bytes.Equal(tail[:32], sentDigest[:]) {
		return errors.New("xfer: our upload arrived changed")
	}
	if !bytes.Equal(tail[32:64], bodyDigest[:]) {
		return errors.New("xfer: download arrived changed")
	}
	if binary.BigEndian.Uint64(tail[64:]) != uint64(up) {
		return errors.New("xfer: upload count differs")
	}
	return nil
}

func runClient(port string) error {
	conn, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		return err
	}
	cfg := yamux.DefaultConfig()
	cfg.KeepAliveInterval = 50 * time.Millisecond
	cfg.ConnectionWriteTimeout = 2 * time.Second
	cfg.LogOutput = os.Stderr
	sess, err := yamux.Client(conn, cfg)
	if err != nil {
		return err
	}
	defer sess.Close()

	// Streams the server opens are echoed back.
	go func() {
		for {
			s, err := sess.Accept()
			if err != nil {
				return
			}
			go func() {
				if cmd, err := readFrame(s); err == nil && cmd == "echo" {
					io.Copy(s, s)
				}
				s.Close()
			}()
		}
	}()

	// Large transfers in both directions on several streams at once.
	var wg sync.WaitGroup
	errs := make(chan error, 8)
	for i := 0; i < 4; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			if err := xferCheck(sess, 3<<20+i, 5<<20-i, int64(i)); err != nil {
				errs <- err
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for e := range errs {
		return e
	}
	if err := echoCheck(sess, 1<<20, 42); err != nil {
		return fmt.Errorf("echo: %v", err)
	}
	// The server opens streams towards us.
	if res, err := call(sess, "openback 3 1048576"); err != nil || res != "ok" {
		return fmt.Errorf("openback: %q %v", res, err)
	}
	// Keep-alive pings flow both ways while idle.
	time.Sleep(300 * time.Millisecond)
	if sess.IsClosed() {
		return errors.New("session closed while idle")
	}
	if _, err := sess.Ping(); err != nil {
		return fmt.Errorf("ping: %v", err)
	}
	if res, err := call(sess, "ping"); err != nil || res != "ok" {
		return fmt.Errorf("server ping: %q %v", res, err)
	}
	// The server resets a stream.
	s, err := sess.Open()
	if err != nil {
		return err
	}
	writeFrame(s, "reset")
	if _, err := io.ReadAll(s); err != yamux.ErrConnectionReset {
		return fmt.Errorf("reset: got %v", err)
	}
	// GoAway: no more streams, the open one goes on.
	keep, err := sess.Open()
	if err != nil {
		return err
	}
	writeFrame(keep, "echo")
	if res, err := call(sess, "goaway"); err != nil || res != "ok" {
		return fmt.Errorf("goaway: %q %v", res, err)
	}
	if _, err := sess.Open(); err != yamux.ErrRemoteGoAway {
		return fmt.Errorf("open after goaway: %v", err)
	}
	keep.Write([]byte("after"))
	got := make([]byte, 5)
	_, err = io.ReadFull(keep, got)
	keep.Close()
	if err != nil || string(got) != "after" {
		return fmt.Errorf("stream after goaway: %q %v", got, err)
	}
	return nil
}

func main() {
	var err error
	switch {
	case len(os.Args) == 2 && os.Args[1] == "server":
		err = runServer()
	case len(os.Args) == 3 && os.Args[1] == "client":
		err = runClient(os.Args[2])
	default:
		err = errors.New("usage: peer server | peer client <port>")
	}
	if err != nil {
		fmt.Println("FAIL:", err)
		os.Exit(1)
	}
	fmt.Println("PASS")
}
