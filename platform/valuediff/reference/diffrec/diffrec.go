// Package diffrec holds the records that the value layer's driver declares
// alike, so that type names print the same on both sides.
package diffrec

import "time"

type Inner struct {
	Cn  string `json:"cn"`
	Fdn string `json:"fdn"`
}

type Failure struct {
	Op  string
	Err error
}

type Outer struct {
	ID     string           `json:"id"`
	Res    Inner            `json:"res"`
	Count  int64            `json:"count"`
	Small  uint8            `json:"small"`
	Level  uint16           `json:"level,omitempty"`
	Ratio  float64          `json:"ratio"`
	F32    float32          `json:"f32"`
	Flag   bool             `json:"flag"`
	Tags   []string         `json:"tags"`
	Nums   []int16          `json:"nums"`
	Key    []byte           `json:"key"`
	Note   *string          `json:"note,omitempty"`
	Attrs  map[string]int64 `json:"attrs"`
	Extra  interface{}      `json:"extra"`
	Items  []Inner          `json:"items"`
	Ptr    *Inner           `json:"ptr"`
	Wait   time.Duration    `json:"wait"`
	Size   string           `json:"size"`
	Secret string           `json:"-"`
	When   time.Time        `json:"when"`
	Labels []string          `json:"labels,omitempty"`
	Meta   map[string]string `json:"meta,omitempty"`
	Blob   []byte            `json:"blob,omitempty"`
	Total  int               `json:"total"`
	Uses   uint              `json:"uses"`
	Index  uint32            `json:"index"`
	Delta  int32             `json:"delta"`
}

// Opt holds what the driver declares as empty optionals: pointers, and
// slices and maps.
type Opt struct {
	Note  *string
	Tags  []string
	Ptr   *Inner
	Wait  *time.Duration
	Attrs map[string]int
	Key   []byte
}
