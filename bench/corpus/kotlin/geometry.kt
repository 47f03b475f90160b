package app.geometry

import kotlin.math.abs
import kotlin.math.atan2
import kotlin.math.cos
import kotlin.math.hypot
import kotlin.math.max
import kotlin.math.min
import kotlin.math.sin
import kotlin.math.sqrt

/** A point or a direction in the plane. */
data class Vec(val x: Double, val y: Double) {
    operator fun plus(other: Vec) = Vec(x + other.x, y + other.y)
    operator fun minus(other: Vec) = Vec(x - other.x, y - other.y)
    operator fun times(factor: Double) = Vec(x * factor, y * factor)
    operator fun div(factor: Double) = Vec(x / factor, y / factor)
    operator fun unaryMinus() = Vec(-x, -y)

    fun dot(other: Vec): Double = x * other.x + y * other.y
    fun cross(other: Vec): Double = x * other.y - y * other.x
    fun length(): Double = hypot(x, y)
    fun lengthSquared(): Double = x * x + y * y

    fun normalized(): Vec {
        val len = length()
        return if (len == 0.0) this else Vec(x / len, y / len)
    }

    fun rotated(angle: Double): Vec {
        val c = cos(angle)
        val s = sin(angle)
        return Vec(x * c - y * s, x * s + y * c)
    }

    fun perpendicular(): Vec = Vec(-y, x)

    fun angleTo(other: Vec): Double = atan2(cross(other), dot(other))

    companion object {
        val ZERO = Vec(0.0, 0.0)
        val UNIT_X = Vec(1.0, 0.0)
        val UNIT_Y = Vec(0.0, 1.0)
    }
}

/** An axis-aligned rectangle, its corners ordered. */
data class Box(val min: Vec, val max: Vec) {
    val width: Double get() = max.x - min.x
    val height: Double get() = max.y - min.y
    val area: Double get() = width * height
    val center: Vec get() = Vec(min.x + width / 2, min.y + height / 2)

    fun contains(p: Vec): Boolean =
        p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y

    fun intersects(other: Box): Boolean =
        min.x <= other.max.x && other.min.x <= max.x && min.y <= other.max.y && other.min.y <= max.y

    fun union(other: Box): Box = Box(
        Vec(min(min.x, other.min.x), min(min.y, other.min.y)),
        Vec(max(max.x, other.max.x), max(max.y, other.max.y)),
    )

    fun inflated(margin: Double): Box =
        Box(Vec(min.x - margin, min.y - margin), Vec(max.x + margin, max.y + margin))

    fun overlapArea(other: Box): Double {
        val w = min(max.x, other.max.x) - max(min.x, other.min.x)
        val h = min(max.y, other.max.y) - max(min.y, other.min.y)
        return if (w <= 0.0 || h <= 0.0) 0.0 else w * h
    }

    companion object {
        fun around(points: List<Vec>): Box? {
            if (points.isEmpty()) return null
            var lo = points[0]
            var hi = points[0]
            for (p in points) {
                lo = Vec(min(lo.x, p.x), min(lo.y, p.y))
                hi = Vec(max(hi.x, p.x), max(hi.y, p.y))
            }
            return Box(lo, hi)
        }
    }
}

/** A segment between two points. */
data class Segment(val a: Vec, val b: Vec) {
    val direction: Vec get() = b - a
    val length: Double get() = direction.length()

    fun pointAt(t: Double): Vec = a + direction * t

    fun closestParameter(p: Vec): Double {
        val d = direction
        val lenSq = d.lengthSquared()
        if (lenSq == 0.0) return 0.0
        val t = (p - a).dot(d) / lenSq
        return t.coerceIn(0.0, 1.0)
    }

    fun distanceTo(p: Vec): Double = (pointAt(closestParameter(p)) - p).length()

    fun intersection(other: Segment): Vec? {
        val r = direction
        val s = other.direction
        val denom = r.cross(s)
        if (abs(denom) < EPSILON) return null
        val qp = other.a - a
        val t = qp.cross(s) / denom
        val u = qp.cross(r) / denom
        if (t < 0.0 || t > 1.0 || u < 0.0 || u > 1.0) return null
        return pointAt(t)
    }

    companion object {
        const val EPSILON = 1e-9
    }
}

/** A closed polygon, its vertices in order. */
class Polygon(val vertices: List<Vec>) {
    init {
        require(vertices.size >= 3) { "a polygon needs three vertices" }
    }

    val edges: List<Segment>
        get() = vertices.indices.map { i -> Segment(vertices[i], vertices[(i + 1) % vertices.size]) }

    fun signedArea(): Double {
        var sum = 0.0
        for (i in vertices.indices) {
            val p = vertices[i]
            val q = vertices[(i + 1) % vertices.size]
            sum += p.x * q.y - q.x * p.y
        }
        return sum / 2
    }

    fun area(): Double = abs(signedArea())

    fun perimeter(): Double = edges.sumOf { it.length }

    fun isClockwise(): Boolean = signedArea() < 0.0

    fun centroid(): Vec {
        var cx = 0.0
        var cy = 0.0
        var twiceArea = 0.0
        for (i in vertices.indices) {
            val p = vertices[i]
            val q = vertices[(i + 1) % vertices.size]
            val f = p.x * q.y - q.x * p.y
            cx += (p.x + q.x) * f
            cy += (p.y + q.y) * f
            twiceArea += f
        }
        if (twiceArea == 0.0) return vertices.reduce { acc, v -> acc + v } / vertices.size.toDouble()
        return Vec(cx / (3 * twiceArea), cy / (3 * twiceArea))
    }

    fun contains(p: Vec): Boolean {
        var inside = false
        var j = vertices.size - 1
        for (i in vertices.indices) {
            val vi = vertices[i]
            val vj = vertices[j]
            val crosses = (vi.y > p.y) != (vj.y > p.y)
            if (crosses && p.x < (vj.x - vi.x) * (p.y - vi.y) / (vj.y - vi.y) + vi.x) {
                inside = !inside
            }
            j = i
        }
        return inside
    }

    fun isConvex(): Boolean {
        var sign = 0
        for (i in vertices.indices) {
            val a = vertices[i]
            val b = vertices[(i + 1) % vertices.size]
            val c = vertices[(i + 2) % vertices.size]
            val turn = (b - a).cross(c - b)
            if (abs(turn) < Segment.EPSILON) continue
            val s = if (turn > 0) 1 else -1
            if (sign == 0) sign = s else if (sign != s) return false
        }
        return true
    }

    fun bounds(): Box = Box.around(vertices)!!

    fun translated(offset: Vec): Polygon = Polygon(vertices.map { it + offset })

    fun scaled(factor: Double, origin: Vec = centroid()): Polygon =
        Polygon(vertices.map { origin + (it - origin) * factor })

    fun rotated(angle: Double, origin: Vec = centroid()): Polygon =
        Polygon(vertices.map { origin + (it - origin).rotated(angle) })
}

/** The convex hull of a set of points, by the monotone chain. */
fun convexHull(points: List<Vec>): List<Vec> {
    val sorted = points.distinct().sortedWith(compareBy({ it.x }, { it.y }))
    if (sorted.size < 3) return sorted
    val lower = ArrayList<Vec>()
    for (p in sorted) {
        while (lower.size >= 2 && (lower[lower.size - 1] - lower[lower.size - 2]).cross(p - lower[lower.size - 1]) <= 0) {
            lower.removeAt(lower.size - 1)
        }
        lower.add(p)
    }
    val upper = ArrayList<Vec>()
    for (p in sorted.asReversed()) {
        while (upper.size >= 2 && (upper[upper.size - 1] - upper[upper.size - 2]).cross(p - upper[upper.size - 1]) <= 0) {
            upper.removeAt(upper.size - 1)
        }
        upper.add(p)
    }
    lower.removeAt(lower.size - 1)
    upper.removeAt(upper.size - 1)
    return lower + upper
}

/** A circle, and what it meets. */
data class Circle(val center: Vec, val radius: Double) {
    val area: Double get() = Math.PI * radius * radius
    val circumference: Double get() = 2 * Math.PI * radius

    fun contains(p: Vec): Boolean = (p - center).lengthSquared() <= radius * radius

    fun intersects(other: Circle): Boolean {
        val d = (other.center - center).length()
        return d <= radius + other.radius && d >= abs(radius - other.radius)
    }

    fun intersects(box: Box): Boolean {
        val nx = center.x.coerceIn(box.min.x, box.max.x)
        val ny = center.y.coerceIn(box.min.y, box.max.y)
        val dx = center.x - nx
        val dy = center.y - ny
        return dx * dx + dy * dy <= radius * radius
    }

    fun tangentPoints(from: Vec): Pair<Vec, Vec>? {
        val d = from - center
        val dist = d.length()
        if (dist < radius) return null
        val angle = atan2(d.y, d.x)
        val offset = kotlin.math.acos(radius / dist)
        val first = center + Vec(cos(angle + offset), sin(angle + offset)) * radius
        val second = center + Vec(cos(angle - offset), sin(angle - offset)) * radius
        return first to second
    }

    companion object {
        fun through(a: Vec, b: Vec, c: Vec): Circle? {
            val d = 2 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y))
            if (abs(d) < Segment.EPSILON) return null
            val aa = a.lengthSquared()
            val bb = b.lengthSquared()
            val cc = c.lengthSquared()
            val ux = (aa * (b.y - c.y) + bb * (c.y - a.y) + cc * (a.y - b.y)) / d
            val uy = (aa * (c.x - b.x) + bb * (a.x - c.x) + cc * (b.x - a.x)) / d
            val center = Vec(ux, uy)
            return Circle(center, (a - center).length())
        }
    }
}

/** A 2D affine transform: rotation, scale and shear, then translation. */
data class Transform(val a: Double, val b: Double, val c: Double, val d: Double, val tx: Double, val ty: Double) {
    fun apply(p: Vec): Vec = Vec(a * p.x + c * p.y + tx, b * p.x + d * p.y + ty)

    fun then(other: Transform): Transform = Transform(
        other.a * a + other.c * b,
        other.b * a + other.d * b,
        other.a * c + other.c * d,
        other.b * c + other.d * d,
        other.a * tx + other.c * ty + other.tx,
        other.b * tx + other.d * ty + other.ty,
    )

    fun determinant(): Double = a * d - b * c

    fun inverse(): Transform? {
        val det = determinant()
        if (abs(det) < Segment.EPSILON) return null
        return Transform(
            d / det, -b / det, -c / det, a / det,
            (c * ty - d * tx) / det, (b * tx - a * ty) / det,
        )
    }

    companion object {
        val IDENTITY = Transform(1.0, 0.0, 0.0, 1.0, 0.0, 0.0)

        fun translation(offset: Vec) = Transform(1.0, 0.0, 0.0, 1.0, offset.x, offset.y)

        fun scaling(sx: Double, sy: Double) = Transform(sx, 0.0, 0.0, sy, 0.0, 0.0)

        fun rotation(angle: Double): Transform {
            val cs = cos(angle)
            val sn = sin(angle)
            return Transform(cs, sn, -sn, cs, 0.0, 0.0)
        }
    }
}

/** Points kept in a grid of square cells, for nearby lookups. */
class SpatialGrid(private val cellSize: Double) {
    private val cells = HashMap<Pair<Int, Int>, MutableList<Vec>>()
    var size = 0
        private set

    private fun cellOf(p: Vec): Pair<Int, Int> =
        Pair(kotlin.math.floor(p.x / cellSize).toInt(), kotlin.math.floor(p.y / cellSize).toInt())

    fun add(p: Vec) {
        cells.getOrPut(cellOf(p)) { ArrayList() }.add(p)
        size += 1
    }

    fun near(p: Vec, radius: Double): List<Vec> {
        val reach = kotlin.math.ceil(radius / cellSize).toInt()
        val (cx, cy) = cellOf(p)
        val found = ArrayList<Vec>()
        for (gx in cx - reach..cx + reach) {
            for (gy in cy - reach..cy + reach) {
                val bucket = cells[Pair(gx, gy)] ?: continue
                for (q in bucket) {
                    if ((q - p).lengthSquared() <= radius * radius) found.add(q)
                }
            }
        }
        return found
    }

    fun nearest(p: Vec): Vec? {
        var best: Vec? = null
        var bestDistance = Double.MAX_VALUE
        for (bucket in cells.values) {
            for (q in bucket) {
                val d = (q - p).lengthSquared()
                if (d < bestDistance) {
                    bestDistance = d
                    best = q
                }
            }
        }
        return best
    }
}

/** Simplifies a polyline by dropping points closer than `tolerance` to the line they sit on. */
fun simplify(points: List<Vec>, tolerance: Double): List<Vec> {
    if (points.size < 3) return points
    val keep = BooleanArray(points.size)
    keep[0] = true
    keep[points.size - 1] = true
    val stack = ArrayDeque<Pair<Int, Int>>()
    stack.addLast(0 to points.size - 1)
    while (stack.isNotEmpty()) {
        val (first, last) = stack.removeLast()
        val segment = Segment(points[first], points[last])
        var farthest = -1
        var farthestDistance = 0.0
        for (i in first + 1 until last) {
            val d = segment.distanceTo(points[i])
            if (d > farthestDistance) {
                farthestDistance = d
                farthest = i
            }
        }
        if (farthest >= 0 && farthestDistance > tolerance) {
            keep[farthest] = true
            stack.addLast(first to farthest)
            stack.addLast(farthest to last)
        }
    }
    return points.filterIndexed { i, _ -> keep[i] }
}

/** The length of a polyline, and the point at a distance along it. */
class Path(val points: List<Vec>) {
    private val lengths: DoubleArray = DoubleArray(points.size).also { acc ->
        for (i in 1 until points.size) {
            acc[i] = acc[i - 1] + (points[i] - points[i - 1]).length()
        }
    }

    val length: Double get() = if (lengths.isEmpty()) 0.0 else lengths[lengths.size - 1]

    fun pointAtDistance(distance: Double): Vec {
        if (points.isEmpty()) return Vec.ZERO
        if (distance <= 0.0) return points[0]
        if (distance >= length) return points[points.size - 1]
        var lo = 0
        var hi = lengths.size - 1
        while (hi - lo > 1) {
            val mid = (lo + hi) / 2
            if (lengths[mid] < distance) lo = mid else hi = mid
        }
        val span = lengths[hi] - lengths[lo]
        val t = if (span == 0.0) 0.0 else (distance - lengths[lo]) / span
        return points[lo] + (points[hi] - points[lo]) * t
    }

    fun resampled(step: Double): List<Vec> {
        val count = max(2, (length / step).toInt() + 1)
        return (0 until count).map { i -> pointAtDistance(length * i / (count - 1)) }
    }
}

/** Statistics of a set of shapes, for a report. */
class ShapeStats(private val polygons: List<Polygon>) {
    val totalArea: Double get() = polygons.sumOf { it.area() }
    val largest: Polygon? get() = polygons.maxByOrNull { it.area() }
    val convexShare: Double
        get() = if (polygons.isEmpty()) 0.0 else polygons.count { it.isConvex() }.toDouble() / polygons.size

    fun meanPerimeter(): Double = if (polygons.isEmpty()) 0.0 else polygons.sumOf { it.perimeter() } / polygons.size

    fun overlappingPairs(): Int {
        var pairs = 0
        val boxes = polygons.map { it.bounds() }
        for (i in boxes.indices) {
            for (j in i + 1 until boxes.size) {
                if (boxes[i].overlapArea(boxes[j]) > 0.0) pairs += 1
            }
        }
        return pairs
    }

    fun summary(): String =
        "shapes: ${polygons.size}, area: ${"%.2f".format(totalArea)}, convex: ${"%.0f".format(convexShare * 100)}%"
}
