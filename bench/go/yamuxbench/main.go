// Go side of the yamux benchmark: the reference library talking to itself over loopback
// TCP, with the same workloads as bench/yamux.cpp. Prints "<name> <value>" lines.
//
//	yamuxbench <total-bytes-each-way> <open-close-count>
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func pair() (*yamux.Session, *yamux.Session) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	defer ln.Close()
	ch := make(chan net.Conn)
	go func() {
		c, err := ln.Accept()
		if err != nil {
			panic(err)
		}
		ch <- c
	}()
	cc, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		panic(err)
	}
	sc := <-ch
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	c, _ := yamux.Client(cc, cfg)
	s, _ := yamux.Server(sc, cfg)
	return c, s
}

// Both sides write `per` bytes on every stream while reading the peer's `per` bytes.
func duplex(st net.Conn, per int, wg *sync.WaitGroup) {
	buf := make([]byte, 65536)
	wg.Add(2)
	go func() {
		defer wg.Done()
		for left := per; left > 0; {
			n := len(buf)
			if n > left {
				n = left
			}
			if _, err := st.Write(buf[:n]); err != nil {
				panic(err)
			}
			left -= n
		}
	}()
	go func() {
		defer wg.Done()
		rb := make([]byte, 65536)
		for left := per; left > 0; {
			n, err := st.Read(rb)
			if err != nil {
				panic(err)
			}
			left -= n
		}
	}()
}

func throughput(streams, total int) float64 {
	c, s := pair()
	defer c.Close()
	defer s.Close()
	per := total / streams
	var wg sync.WaitGroup
	start := time.Now()
	go func() {
		for i := 0; i < streams; i++ {
			st, err := s.Accept()
			if err != nil {
				panic(err)
			}
			duplex(st, per, &wg)
		}
	}()
	var cwg sync.WaitGroup
	for i := 0; i < streams; i++ {
		st, err := c.Open()
		if err != nil {
			panic(err)
		}
		duplex(st, per, &cwg)
	}
	cwg.Wait()
	wg.Wait()
	return time.Since(start).Seconds()
}

func openClose(n int) float64 {
	c, s := pair()
	defer c.Close()
	defer s.Close()
	go func() {
		b := make([]byte, 1)
		for {
			st, err := s.AcceptStream()
			if err != nil {
				return
			}
			io.ReadFull(st, b)
			st.Write(b)
			st.Close()
		}
	}()
	b := make([]byte, 1)
	start := time.Now()
	for i := 0; i < n; i++ {
		st, err := c.OpenStream()
		if err != nil {
			panic(err)
		}
		st.Write(b)
		io.ReadFull(st, b)
		st.Close()
	}
	return float64(n) / time.Since(start).Seconds()
}

func main() {
	total, _ := strconv.Atoi(os.Args[1])
	n, _ := strconv.Atoi(os.Args[2])
	fmt.Printf("stream1 %f\n", throughput(1, total))
	fmt.Printf("stream32 %f\n", throughput(32, total))
	fmt.Printf("openclose %f\n", openClose(n))
}
