package example.inventory

import scala.collection.mutable
import scala.util.{Failure, Success, Try}

enum Unit:
  case Piece, Kilogram, Litre

final case class Item(sku: String, name: String, unit: Unit, price: BigDecimal)

trait Repository[K, V]:
  def get(key: K): Option[V]
  def put(key: K, value: V): Unit
  def all: Iterable[V]

class MemoryRepository[K, V] extends Repository[K, V]:
  private val store = mutable.LinkedHashMap.empty[K, V]

  def get(key: K): Option[V] = store.get(key)

  def put(key: K, value: V): Unit =
    store.update(key, value)

  def all: Iterable[V] = store.values

object Pricing:
  val VatRate: BigDecimal = BigDecimal("0.20")

  def withVat(price: BigDecimal): BigDecimal =
    (price * (1 + VatRate)).setScale(2, BigDecimal.RoundingMode.HALF_UP)

  def discount(price: BigDecimal, percent: Int): BigDecimal =
    if percent <= 0 then price
    else if percent >= 100 then BigDecimal(0)
    else
      val factor = BigDecimal(100 - percent) / 100
      price * factor

class Inventory(repository: Repository[String, Item]):
  private val counts = mutable.Map.empty[String, Int].withDefaultValue(0)

  def receive(item: Item, quantity: Int): Either[String, Int] =
    if quantity <= 0 then Left(s"cannot receive $quantity of ${item.sku}")
    else
      repository.put(item.sku, item)
      counts(item.sku) += quantity
      Right(counts(item.sku))

  def ship(sku: String, quantity: Int): Try[Int] = Try {
    val available = counts(sku)
    require(available >= quantity, s"only $available of $sku left")
    counts(sku) = available - quantity
    counts(sku)
  }

  def value: BigDecimal =
    repository.all.foldLeft(BigDecimal(0)) { (total, item) =>
      total + item.price * counts(item.sku)
    }

  def report(): List[String] =
    for
      item <- repository.all.toList.sortBy(_.name)
      count = counts(item.sku)
      if count > 0
    yield s"${item.name}: $count x ${Pricing.withVat(item.price)}"

object Main:
  def main(args: Array[String]): Unit =
    val inventory = Inventory(MemoryRepository())
    val apple = Item("A-1", "Apple", Unit.Kilogram, BigDecimal("2.40"))
    val juice = Item("J-7", "Juice", Unit.Litre, BigDecimal("1.15"))
    inventory.receive(apple, 40)
    inventory.receive(juice, 12) match
      case Right(count) => println(s"juice in stock: $count")
      case Left(error)  => Console.err.println(error)
    inventory.ship("A-1", 15) match
      case Success(left) =>
        println(s"apples left: $left")
      case Failure(error) =>
        println(s"shipping failed: ${error.getMessage}")
    inventory.report().foreach(println)
    val expensive = List(apple, juice)
      .filter(_.price > 2)
      .map(item => item.name -> Pricing.discount(item.price, 10))
      .toMap
    println(expensive)
