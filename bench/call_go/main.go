// The Go baseline of bench/call.sh: one GET with the platform's headers,
// the envelope unwrapped and printed indented, as the Go client of the
// platform does it (net/http with its defaults, encoding/json).
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"time"
)

type envelope struct {
	Status  int             `json:"status"`
	Message string          `json:"message"`
	Data    json.RawMessage `json:"data"`
}

func main() {
	req, err := http.NewRequest("GET", os.Args[1], nil)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	req.Header.Set("Authorization", "tok")
	req.Header.Set("Request-Src", "1")
	req.Header.Set("Platform-Id", "1")
	client := &http.Client{Timeout: 30 * time.Second}
	resp, err := client.Do(req)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var env envelope
	if err := json.Unmarshal(body, &env); err != nil || env.Status < 0 {
		fmt.Fprintln(os.Stderr, "bad envelope")
		os.Exit(1)
	}
	out, err := json.MarshalIndent(map[string]any{"data": env.Data, "success": true}, "", "  ")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(string(out))
}
